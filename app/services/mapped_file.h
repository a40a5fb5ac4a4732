#pragma once

// A whole file mapped read-only, for the readers that scan large installers and DLLs without
// copying them into memory.

#include <QString>

#include <string_view>

namespace kestrova::Redist {

class MappedFile {
 public:
  explicit MappedFile(const QString& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // False when the file could not be opened or mapped; an empty file maps to no bytes.
  bool ok() const { return ok_; }
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace kestrova::Redist
