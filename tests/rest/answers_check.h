// Checks real answers against the schemas of a served OpenAPI document with a JSON schema
// validator from npm (tests/rest/validate_answers.js; ajv with its format checks).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "jsonmodel.h"

namespace answerscheck {

struct Seen {
  std::string path;    // below the base URL: "/Demo/Find"
  std::string method;  // "get" or "post"
  int status = 0;
  std::string body;
};

inline std::string TempFile(const std::string& content) {
  char name[] = "/tmp/rest-answers-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return std::string();
  close(fd);
  std::ofstream(name, std::ios::binary) << content;
  return name;
}

// Runs the validator; its output, and rc its exit status (0: every answer is valid).
inline std::string Validate(const std::string& modules, const std::string& script, const std::string& document,
                            const std::vector<Seen>& answers, int& rc) {
  rc = -1;
  for (const char* pkg : {"ajv", "ajv-formats"})
    if (!std::ifstream(modules + "/" + pkg + "/package.json").good())
      return "the validator is not installed: scripts/setup <build folder> installs " + std::string(pkg) + " into " +
             modules;
  rtl::TJSONArray list;
  for (const Seen& s : answers) {
    auto o = std::make_unique<rtl::TJSONObject>();
    o->AddString("path", s.path);
    o->AddString("method", s.method);
    o->AddNumber("status", static_cast<std::int64_t>(s.status));
    o->AddString("body", s.body);
    list.Add(std::move(o));
  }
  const std::string docFile = TempFile(document), answersFile = TempFile(list.ToJSON());
  std::string out;
  if (FILE* p = popen(("NODE_PATH=" + modules + " node " + script + " " + docFile + " " + answersFile + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    rc = pclose(p);
  }
  std::remove(docFile.c_str());
  std::remove(answersFile.c_str());
  return out;
}

}  // namespace answerscheck
