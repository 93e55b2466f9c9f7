// RTTI JSON serializer: the text is written as the walk goes. A member that fails
// after part of its value was written leaves nothing of it behind; long lists come out
// byte for byte as they always did; the tree operations and the pretty form agree with
// the text.
#include <memory>
#include <string>
#include <vector>

#include "serial_fixture.h"

// Items between two plain members; the items' property carries a comment.
class tSHolder : public rtl::TObject {
  RTL_OBJECT(tSHolder)
 public:
  std::int32_t Before = 1;
  std::vector<rtl::TObject*> Items;  // not owned
  std::int32_t After = 2;
};

RTL_CLASS(tSHolder, rtl::TObject, rtl::creatable)
  .prop("Before", &tSHolder::Before)
  .prop("Items", &tSHolder::Items).attr(TCommentProperty::Name, {"c"})
  .prop("After", &tSHolder::After)
RTL_END

// The items of the list benchmark: a name, a number and a nil object property.
class tSBenchItem : public rtl::TObject {
  RTL_OBJECT(tSBenchItem)
 public:
  std::string Name;
  std::int32_t Size = 0;
  tSBenchItem* Next = nullptr;
};

RTL_CLASS(tSBenchItem, rtl::TObject, rtl::creatable)
  .prop("Name", &tSBenchItem::Name)
  .prop("Size", &tSBenchItem::Size)
  .prop("Next", &tSBenchItem::Next)
RTL_END

namespace {

unsigned long long Fnv1a(const std::string& s) {
  unsigned long long h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace

// An element that cannot be written (a class taken for a list by its name) fails the
// whole array, after the elements before it were written: none of them stays in the
// text, short arrays and long ones alike.
TEST(SerialStream, AFailingArrayLeavesNothingOfItsElementsBehind) {
  for (int before : {0, 2, 300}) {
    SCOPED_TRACE(before);
    std::vector<std::unique_ptr<tSNode>> nodes;
    tSHolder h;
    for (int i = 0; i < before; ++i) {
      nodes.push_back(std::make_unique<tSNode>("n" + std::to_string(i)));
      h.Items.push_back(nodes.back().get());
    }
    TListBox box;
    h.Items.push_back(&box);
    for (bool incErrors : {false, true}) {
      tSerializeroptions o;
      o.IncErrors = incErrors;
      o.LogErrors = true;
      EXPECT_EQ(serialtest::Write(&h, &o),
                std::string("{\"Before\":1,\"#Comment#->Items\":\"c\",") + (incErrors ? "\"Items\":\"Serial error\"," : "") +
                    "\"After\":2}");
      EXPECT_EQ(serialtest::Lines(*o.Log), (std::vector<std::string>{"***ERROR*** tSHolder:  Items"}));
    }
    // Without the failing element the same items are written in full.
    h.Items.pop_back();
    const std::string json = serialtest::Write(&h);
    EXPECT_EQ(json.rfind(before ? "{\"Before\":1,\"#Comment#->Items\":\"c\",\"Items\":[{\"Name\":\"n0\",\"Size\":1}"
                                : "{\"Before\":1,\"#Comment#->Items\":\"c\",\"After\":2}",
                         0),
              0u)
        << json.substr(0, 120);
    EXPECT_EQ(json.size() - json.rfind("\"After\":2}"), 10u);
  }
}

// The benchmark's lists of 1,000 and 20,000 items give exactly the bytes they gave
// when the writer built a document tree first.
TEST(SerialStream, LongListsKeepTheirBytes) {
  SerializerStartup();
  struct {
    int items;
    unsigned long long fnv;
  } cases[] = {{1000, 0x890643d4719f52b1ULL}, {20000, 0xec251b24831bec05ULL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    rtl::TObjectList<tSBenchItem> list;
    for (int i = 0; i < c.items; ++i) {
      auto it = std::make_unique<tSBenchItem>();
      it->Name = "item " + std::to_string(i);
      it->Size = i % 1000;
      list.Add(std::move(it));
    }
    const std::string json = GSZ().GetJSRaw(&list);
    EXPECT_EQ(json.rfind("[{\"Name\":\"item 0\",\"Size\":0},{\"Name\":\"item 1\",\"Size\":1},", 0), 0u);
    EXPECT_EQ(Fnv1a(json), c.fnv);
    TJsonSerializer sz;
    EXPECT_EQ(sz.ObjectToJson(&list, false), json) << "nothing to escape: both forms alike";
  }
}

// The tree of a write renders to the text of the same write, compact and pretty (the
// pretty text is re-laid from the compact one, the tree's by its own rules).
TEST(SerialStream, TreeAndPrettyFormAgreeWithTheText) {
  tSKinds k;
  k.uni = "\xC3\xA9 \xF0\x9F\x98\x80 \x01 \xE9";  // a character beyond U+FFFF, a control, a stray byte
  tSNode a("a"), b("b");
  tSGraph g;
  g.A = &a;
  g.B = &a;  // written once
  g.Items = {&b, nullptr, &a};
  for (rtl::TObject* obj : std::initializer_list<rtl::TObject*>{&k, &g}) {
    SCOPED_TRACE(obj->ClassName());
    TJsonSerializer treeSz;
    const auto tree = treeSz.ObjectToJsonObject(obj);
    ASSERT_NE(tree, nullptr);
    for (bool escaped : {true, false})
      for (bool indent : {false, true}) {
        TJsonSerializer sz;
        const std::string text = escaped ? sz.ObjectToJson(obj, indent) : sz.ObjectToJsonString(obj, indent);
        EXPECT_EQ(text, SerialText(*tree, escaped, indent)) << escaped << indent;
      }
  }
}
