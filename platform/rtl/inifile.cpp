/*
 * Keeps an INI file in memory as lines in file order, so that a rewrite preserves comments, blank
 * lines and unknown text. The constructor parses the file once, and reads are then answered from
 * memory. WriteString changes a copy of the sections, swaps it in and writes the whole text out.
 * Each line holds both its raw text, used for output, and its decoded key and value, used for
 * lookup.
 */
#include "inifile.h"

#include "strutils.h"
#include "textfile.h"

#include <cctype>
#include <filesystem>
#include <sstream>

namespace rtl {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string DecodeValue(const std::string& v) {
    std::string t = Trim(v);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
    return t;
}

// Mirrors DecodeValue, which strips one pair of quotes: the value "a" with its own quotes is
// stored as ""a"" and reads back as "a" with quotes. Inner quotes need no escape, since only the
// two ends are looked at.
std::string EncodeValue(const std::string& v) {
    const bool needsQuotes = !v.empty() && (IsBlank(v.front()) || IsBlank(v.back()) ||
                                            (v.size() >= 2 && v.front() == '"' && v.back() == '"'));
    return needsQuotes ? "\"" + v + "\"" : v;
}

// Blanks at the ends are refused because Parse trims names, so such a name would not match after a
// reload.
void CheckName(const std::string& what, const std::string& name, const char* forbidden) {
    if (name.empty() || Trim(name) != name || HasLineBreak(name) ||
        name.find_first_of(forbidden) != std::string::npos)
        throw EIniFileError("Invalid INI " + what + " name \"" + name + "\"");
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fFileName(std::move(fileName)) {
    std::error_code ec;
    // With the error code overload a failed check counts as no file, and the object starts empty
    // instead of throwing.
    if (std::filesystem::is_regular_file(fFileName, ec)) Parse(ReadTextFile(fFileName));
}

void TIniFile::Parse(const std::string& text) {
    std::istringstream in(text);
    std::string raw;
    Section* current = nullptr;
    while (std::getline(in, raw)) {
        // getline leaves the "\r" of a CRLF line; dropping it here means Text writes such files
        // back with "\n" alone.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        const std::string t = Trim(raw);
        if (t.size() >= 2 && t.front() == '[') {
            const size_t close = t.find(']');
            // Text after the "]" is dropped. Without a "]" the line falls through and is treated
            // like any other line.
            if (close != std::string::npos) {
                fSections.push_back({Trim(t.substr(1, close - 1)), {}});
                // The push_back above may move the sections, so the pointer is taken anew after
                // each one.
                current = &fSections.back();
                continue;
            }
        }
        Line line{raw, {}, {}};
        const size_t eq = t.find('=');
        // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c". A line such as
        // "=x" has no key and is kept as raw text only.
        if (!t.empty() && t[0] != ';' && t[0] != '#' && eq != std::string::npos && eq > 0) {
            line.key = Trim(t.substr(0, eq));
            line.value = DecodeValue(t.substr(eq + 1));
        }
        (current ? current->lines : fPreamble).push_back(std::move(line));
    }
}

const TIniFile::Section* TIniFile::FindSection(const std::string& name) const {
    for (const auto& s : fSections)
        if (SameText(s.name, name)) return &s;
    return nullptr;
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> names;
    for (const auto& s : fSections) {
        bool seen = false;
        for (const auto& n : names) seen = seen || SameText(n, s.name);
        if (!seen) names.push_back(s.name);
    }
    return names;
}

bool TIniFile::SectionExists(const std::string& section) const { return FindSection(section) != nullptr; }

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    const Section* s = FindSection(section);
    if (!s) return false;
    for (const auto& l : s->lines)
        if (!l.key.empty() && SameText(l.key, key)) return true;
    return false;
}

// The default stands in for a missing section or key only; a key with nothing after its "="
// returns an empty string. Only the first section of a repeated name is searched.
std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    const Section* s = FindSection(section);
    if (!s) return defaultValue;
    for (const auto& l : s->lines)
        if (!l.key.empty() && SameText(l.key, key)) return l.value;
    return defaultValue;
}

std::string TIniFile::Text() const {
    std::string out;
    for (const auto& l : fPreamble) out += l.raw + "\n";
    for (const auto& s : fSections) {
        out += "[" + s.name + "]\n";
        for (const auto& l : s.lines) out += l.raw + "\n";
    }
    return out;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    CheckName("section", section, "[]");
    CheckName("key", key, "=");
    // Written at the start of a line, these characters could make Parse take it for a comment or a
    // section header.
    if (key[0] == ';' || key[0] == '#' || key[0] == '[')
        throw EIniFileError("Invalid INI key name \"" + key + "\"");
    if (HasLineBreak(value)) throw EIniFileError("INI value of key \"" + key + "\" holds a line break");

    // Work on a copy so that a failed write leaves this object as the file is.
    auto sections = fSections;
    Section* target = nullptr;
    for (auto& s : sections)
        if (SameText(s.name, section)) { target = &s; break; }
    if (!target) {
        sections.push_back({section, {}});
        // Taken after the push_back, which may move the elements; target points into the copy.
        target = &sections.back();
    }
    Line line{key + "=" + EncodeValue(value), key, value};
    bool replaced = false;
    for (auto& l : target->lines)
        if (!l.key.empty() && SameText(l.key, key)) {
            // Keeps the key's spelling from the file, so writing "NAME" over "Name=1" changes only
            // the value.
            line.key = l.key;
            line.raw = l.key + "=" + EncodeValue(value);
            l = line;
            replaced = true;
            break;
        }
    if (!replaced) {
        // New keys go after the section's last key, before trailing blank lines.
        auto pos = target->lines.end();
        while (pos != target->lines.begin() && Trim(std::prev(pos)->raw).empty()) --pos;
        // With lines "a=1" and "" the new key lands between them, keeping the blank line before
        // the next section.
        target->lines.insert(pos, line);
    }
    // Text reads fSections, so the new sections must be in place before the write; the old ones
    // wait in the local variable for the handler to swap back.
    std::swap(sections, fSections);
    try {
        WriteTextFile(fFileName, Text());
    } catch (const std::exception& e) {
        std::swap(sections, fSections);
        throw EIniFileError(e.what());
    }
}

}  // namespace rtl
