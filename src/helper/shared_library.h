// A shared library opened at run time by its soname, for the heavy optional
// libraries (libcurl, libssh) that a command which moves nothing should not
// pay to load.
#pragma once

#include <string>

namespace korvex {

class SharedLibrary {
 public:
  // Opens `soname` with every symbol bound now and none made global; fails
  // with an Error "can't load <soname>: <loader's reason>". The library stays
  // mapped until the process ends, even after this object goes: code and data
  // it set up (global init state, handles) may outlive any one user.
  explicit SharedLibrary(std::string soname);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const std::string& soname() const { return soname_; }

  // The address of `name`; fails with an Error "<soname> has no symbol <name>".
  void* symbol(const char* name) const;

  // Fills `function` (a pointer typed from the library's own header, e.g.
  // decltype(&curl_easy_init)) with the symbol `name`; fails as symbol().
  template <class Function>
  void resolve(Function& function, const char* name) const {
    function = reinterpret_cast<Function>(symbol(name));
  }

 private:
  std::string soname_;
  void* handle_ = nullptr;
};

// The function table `Table` of the library `soname`, loaded and filled by
// `fill(library, table)` once per process (forked children inherit it); a
// failure is thrown and retried on the next call.
template <class Table, class Fill>
const Table& function_table(const char* soname, Fill fill) {
  static const Table table = [&] {
    static const SharedLibrary library(soname);
    Table filled{};
    fill(library, filled);
    return filled;
  }();
  return table;
}

}  // namespace korvex
