// INI files of the run-time library.
//
// A file is a list of sections "[name]" holding lines "key=value". Section and key names
// are compared without regard to ASCII letter case; the first section or key of a name
// wins when a file repeats one. Lines starting with ";" or "#" and lines that are no
// "key=value" are kept as they are but carry no value. Blanks around names and values are
// dropped on reading; a value enclosed in double quotes loses that one pair, so the writer
// quotes a value whose blanks or quotes at its ends would otherwise be lost.
//
// The file is read when the object is made (a missing file is an empty one) and every
// WriteString rewrites it at once, as UTF-8 without a byte-order mark.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace rtl {

// Raised for a name or value an INI line cannot hold, and for a failed file write.
class EIniFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIniFile {
public:
    // Reads the file when it exists; raises rtl::ETextFileError when it exists but cannot
    // be read.
    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return fFileName; }

    // Section names in file order, each once.
    std::vector<std::string> ReadSections() const;
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue = {}) const;

    // Sets the key (adding the section or key when missing) and rewrites the file.
    // Raises EIniFileError for a section or key name that is empty, has blanks at its
    // ends or holds a line break (a section also "[" or "]", a key also "=" or a leading
    // ";", "#" or "["), for a value with a line break, and when the file cannot be written;
    // the file is then unchanged.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);

    // The file's text as WriteString stores it.
    std::string Text() const;

private:
    struct Line {
        std::string raw;      // the line as read or written
        std::string key;      // key of a "key=value" line, else empty
        std::string value;    // its value, decoded
    };
    struct Section {
        std::string name;
        std::vector<Line> lines;
    };

    const Section* FindSection(const std::string& name) const;
    void Parse(const std::string& text);

    std::string fFileName;
    std::vector<Line> fPreamble;  // lines before the first section
    std::vector<Section> fSections;
};

}  // namespace rtl
