// INI files and text files as they lie on disk.
#include "inifile.h"
#include "textfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test works in its own folder under the system's temporary folder. The process id and the
// test name in the folder name keep runs at the same time apart.
class IniTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("ts_ini_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Path(const std::string& name) const { return (dir / name).string(); }
    // Reads in binary mode, so byte-order marks and line ends are compared as they are on disk.
    static std::string Bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Put(const std::string& path, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the test goes on.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    fs::path dir;
};

TEST_F(IniTest, RoundTripKeepsEveryValueExactly) {
    const std::string fn = Path("items.ini");
    // These values hold characters that an INI reader could take as syntax or trim away: equals
    // signs, brackets, semicolons, surrounding quotes and outer blanks.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"json", R"({"$type":"tDemo","Caption":"a=b; [c]"})"},
        {"quoted", "\"abc\""},
        {"blanks", "  padded  "},
        {"empty", ""},
        {"utf8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
        {"semicolon", ";not a comment"},
    };
    {
        // The block ends this object before the file is opened again, so the checks below read
        // what was written to disk.
        rtl::TIniFile ini(fn);
        for (const auto& [k, v] : values) ini.WriteString("first", k, v);
        ini.WriteString("second", "json", "{}");
        ini.WriteString("first", "json", R"({"x":1})");  // replaces, keeps its place
    }
    rtl::TIniFile back(fn);
    EXPECT_EQ(back.ReadSections(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(back.ReadString("first", "json"), R"({"x":1})");
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_EQ(back.ReadString("first", values[i].first, "<none>"), values[i].second) << values[i].first;
    EXPECT_EQ(back.ReadString("SECOND", "JSON"), "{}") << "names are compared without letter case";
    EXPECT_EQ(back.ReadString("second", "missing", "dflt"), "dflt");
    EXPECT_EQ(back.ReadString("third", "json", "dflt"), "dflt");
    EXPECT_TRUE(back.ValueExists("first", "empty"));
    EXPECT_FALSE(back.ValueExists("first", "nothing"));

    const std::string bytes = Bytes(fn);
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF") << "written without a byte-order mark";
    // The header "[first]" has seven characters and its line feed makes eight, so "json" must be
    // the first line below it.
    EXPECT_EQ(bytes.find("json="), bytes.find("[first]") + 8) << "a replaced key keeps its line";
}

TEST_F(IniTest, ReadsHandWrittenFiles) {
    const std::string fn = Path("hand.ini");
    // One section appears twice with different case, and blanks surround the first key and value.
    // Both copies count as one section, listed once under its first spelling, and the blanks are
    // trimmed.
    Put(fn, "\xEF\xBB\xBF; comment line\r\n"
            "loose=ignored\r\n"
            "[One]\r\n"
            "  Key = value with blanks inside  \r\n"
            "# another comment\r\n"
            "novalue\r\n"
            "[two]\r\n"
            "json={\"a\":1}\r\n"
            "[ONE]\r\n"
            "key=second copy\r\n"
            "extra=x\r\n");
    rtl::TIniFile ini(fn);
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"One", "two"}));
    EXPECT_EQ(ini.ReadString("one", "key"), "value with blanks inside") << "the first copy wins";
    EXPECT_EQ(ini.ReadString("two", "json"), "{\"a\":1}");
    // A line without an equals sign makes no key.
    EXPECT_FALSE(ini.ValueExists("one", "novalue"));

    // Writing keeps the comments and the other lines.
    ini.WriteString("two", "meta", "m");
    const std::string text = Bytes(fn);
    // The file was put there with CR LF. Finding the comment directly before a line feed shows
    // that writing changes the line ends to a bare LF.
    EXPECT_NE(text.find("; comment line\n"), std::string::npos);
    EXPECT_NE(text.find("# another comment\n"), std::string::npos);
    EXPECT_NE(text.find("key=second copy\n"), std::string::npos);
    EXPECT_EQ(rtl::TIniFile(fn).ReadString("two", "meta"), "m");
}

TEST_F(IniTest, RefusesWhatALineCannotHoldAndKeepsTheFile) {
    const std::string fn = Path("guard.ini");
    rtl::TIniFile ini(fn);
    ini.WriteString("s", "json", "{}");
    const std::string before = Bytes(fn);
    struct Case { std::string section, key, value; };
    // The rows cover section names that are empty, padded or hold brackets or a line break, keys
    // that are empty, hold "=" or start with ";", and values with a CR or LF.
    const Case cases[] = {
        {"", "json", "v"},          {"a]b", "json", "v"},    {"a[b", "json", "v"},
        {"line\nbreak", "json", "v"}, {" padded", "json", "v"}, {"s", "", "v"},
        {"s", "a=b", "v"},          {"s", ";key", "v"},      {"s", "json", "two\nlines"},
        {"s", "json", "cr\rhere"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), rtl::EIniFileError)
            << "[" << c.section << "] " << c.key;
    }
    // Compared once after all the refused writes, so a change made by one of them would show here.
    EXPECT_EQ(Bytes(fn), before);
    EXPECT_EQ(ini.ReadString("s", "json"), "{}");
}

TEST_F(IniTest, FailedWriteLeavesObjectAndDiskUnchanged) {
    const std::string fn = Path("gone/sub.ini");  // folder does not exist
    rtl::TIniFile ini(fn);
    EXPECT_THROW(ini.WriteString("s", "json", "{}"), rtl::EIniFileError);
    // The section must not stay in memory when the write fails, or the object would answer values
    // that the file does not have.
    EXPECT_FALSE(ini.SectionExists("s"));
    EXPECT_FALSE(fs::exists(fn));
}

TEST_F(IniTest, TextFilesDecodeByTheirMark) {
    // Expected texts are UTF-8. UTF-16 rows give their length because zero bytes would end the
    // literal early. In the pair row D83D and DE00 combine to U+1F600, or F0 9F 98 80. A lone
    // surrogate or a left-over byte becomes U+FFFD, or EF BF BD.
    struct Case { const char* what; std::string bytes; std::string text; };
    const Case cases[] = {
        {"no mark", "plain \xC3\xA4", "plain \xC3\xA4"},
        {"UTF-8 mark", "\xEF\xBB\xBFtext", "text"},
        {"UTF-16 LE", std::string("\xFF\xFE" "A\0\xE4\0\xAC\x20", 8), "A\xC3\xA4\xE2\x82\xAC"},
        {"UTF-16 BE", std::string("\xFE\xFF\0A\0\xE4", 6), "A\xC3\xA4"},
        {"UTF-16 LE pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
        {"lone surrogate", std::string("\xFF\xFE\x3D\xD8" "A\0", 6), "\xEF\xBF\xBD" "A"},
        {"odd byte", std::string("\xFF\xFE" "A\0B", 5), "A\xEF\xBF\xBD"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        const std::string fn = Path("t.txt");
        // Opening the file for output empties it, so nothing of the previous row remains.
        Put(fn, c.bytes);
        EXPECT_EQ(rtl::ReadTextFile(fn), c.text) << c.what;
    }
}

TEST_F(IniTest, TextFileWriteReplacesWithoutMarkAndFailsCleanly) {
    const std::string fn = Path("out.json");
    rtl::WriteTextFile(fn, "old");
    rtl::WriteTextFile(fn, "{\"a\":\"\xC3\xA4\"}");
    EXPECT_EQ(Bytes(fn), "{\"a\":\"\xC3\xA4\"}");
    // The missing folders are not created; the write fails instead.
    EXPECT_THROW(rtl::WriteTextFile(Path("no/such/dir/x.json"), "x"), rtl::ETextFileError);
    EXPECT_THROW(rtl::ReadTextFile(Path("missing.json")), rtl::ETextFileError);
    // Only out.json may be in the folder after two good writes and one failed one.
    size_t entries = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

}  // namespace
