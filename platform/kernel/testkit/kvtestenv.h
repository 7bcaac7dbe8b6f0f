// The environment and the files of a test: an environment value set for a scope and given back at
// its end, and files read whole or written with the directories they need.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvkit {

// Sets an environment value (an empty value unsets it) for the object's life; the value before
// comes back at its end, or none when there was none.
class Env {
 public:
  Env(const char* name, const std::string& value) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (v) old_ = v;
    if (value.empty()) unsetenv(name);
    else setenv(name, value.c_str(), 1);
  }
  ~Env() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// The whole file ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the text as the whole file, making its directory first.
inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kvkit
