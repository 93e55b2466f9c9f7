// Serializer facade: objects to JSON text and files, JSON text and files into objects,
// downloads, and whole text files.
//
//   GSZ().GetJS(&obj)                      pretty, \u-escaped JSON ("" on any failure)
//   GSZ().SaveObject(&obj, "cfg/a.json")   compact JSON into a file (folders made)
//   GSZ().Loadobject(&obj, "cfg/a.json")   fills obj from the file; the text read, or ""
//   GSZ().LoadobjectJS(&obj, text)         fills obj from JSON text; the compacted text
//
// Every call makes its own TJsonSerializer (enumerations by name) and frees it, so no
// state passes from one call to the next and calls from several threads share nothing
// but the options object passed in (which must not be shared between concurrent calls).
// Without an options object a call uses `so` when set, else the serializer's defaults.
// Failures of reading reach the caller as EJsonDeserializeError; the object keeps what
// was read before the failure.
//
// Text files are written as UTF-8 without a byte-order mark, through a temporary file
// beside the target that is renamed over it, so a file is only ever replaced whole. They
// are read with byte-order-mark detection (UTF-8, UTF-16 LE/BE); text without a mark is
// taken as UTF-8, a byte that is no part of a valid UTF-8 sequence as Latin-1.
//
// downloadfile speaks http and https only (other URLs are refused and logged), follows
// up to five redirects, keeps the TLS certificate checks on, and stores the body only
// when the final answer is 200: it goes to a temporary file beside the target first, so a
// failed or cut-off download never leaves a damaged file. Time-outs: the settings
// "download-connect-timeout" and "download-stall-timeout" (seconds).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "liblogtest.h"
#include "reflection.h"
#include "x.JsonSerializer.h"
#include "x.Serializeroptions.h"

class TJSerial : public rtl::TPersistent {
  RTL_OBJECT(TJSerial)
 public:
  TBCH_BREL()
  TJSerial();

  TSerializeLevel soLevel = slPublishedProperty;  // level of a call without options
  tSerializeroptions* so = nullptr;               // options of a call without options (not owned)

  // Pretty escaped JSON; "" on any failure (no object included).
  std::string GetJS(rtl::TObject* aobject, tSerializeroptions* aSerialOptions = nullptr);
  // Compact plain JSON; "" on any failure.
  std::string GetJSRaw(rtl::TObject* aobject, tSerializeroptions* aSerialOptions = nullptr);
  // Writes the compact plain JSON to fn; True when written. A failure of the serializer
  // reaches the caller (nothing written).
  bool SaveObject(rtl::TObject* aobject, const std::string& fn, tSerializeroptions* aSerialOptions = nullptr);
  // The same with the pretty plain form, also handed back in aJS.
  bool SaveObjectGetJS(rtl::TObject* aobject, const std::string& fn, std::string& aJS,
                       tSerializeroptions* aSerialOptions = nullptr);
  // The file's text without whitespace outside strings; "" when there is no file.
  std::string LoadJSFile(const std::string& fn);
  // Fills aobject from the file; the compacted text, or "" (logged "Could not load")
  // when the file is missing, empty or unreadable.
  std::string Loadobject(rtl::TObject* aobject, const std::string& fn, tSerializeroptions* aSerialOptions = nullptr);
  // Fills aobject from the text; the compacted text ("" for an empty text).
  std::string LoadobjectJS(rtl::TObject* aobject, const std::string& J, tSerializeroptions* aSerialOptions = nullptr);
  // New options with the defaults whose aObject is aobject (the caller owns them).
  std::unique_ptr<tSerializeroptions> makeso(rtl::TObject* aobject);
  // s without its double quotes.
  static std::string Clean(const std::string& s);
  // GET aURL into the file afn; True when the answer was 200 and the file was written.
  bool downloadfile(const std::string& aURL, const std::string& afn);

  // Whitespace outside JSON strings removed (one regular-expression replacement).
  static std::string StripWhitespace(const std::string& s);

  const std::string& WebRoot() const { return fwebroot; }
  void SetWebRoot(const std::string& v) { fwebroot = v; }
  bool UseWebLoad() const { return fUseWebLoad; }
  void SetUseWebLoad(bool v) { fUseWebLoad = v; }

 private:
  std::unique_ptr<TJsonSerializer> GetSz(tSerializeroptions* aSerialOptions) const;
  std::string fwebroot;
  bool fUseWebLoad = false;
};

// The process's facade, made at start-up.
TJSerial& GSZ();

// Writes astring as the whole file (folders made as needed): 0, or -2 (logged on the
// main logger as "Stringtofile").
std::int32_t StringtoFile(const std::string& astring, const std::string& afilename);
// Reads the whole file: 0; 255 when there is no file; 2 when it cannot be read. astring
// changes only with 0.
std::int32_t StringFromFile(std::string& astring, const std::string& afilename);

// Start-up of the serializer: classes registered, aRTTI and GSZ made, the download
// settings declared. Part of the JSON library's start-up; runs once.
void SerializerStartup();
