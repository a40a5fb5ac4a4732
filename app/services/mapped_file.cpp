/*
 * Maps a regular file read-only for its whole lifetime and unmaps it on destruction. ok stays
 * false for files that cannot be opened or are not regular.
 */
#include "app/services/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::Redist {

MappedFile::MappedFile(const QString& path) {
  const int fd = ::open(path.toLocal8Bit().constData(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
  if (fd < 0) return;
  struct stat info {};
  // FIFOs, devices and folders are not mapped.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if (info.st_size == 0) {
      ok_ = true;  // mmap refuses a length of 0
    } else {
      void* data = ::mmap(nullptr, std::size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        data_ = data;
        size_ = std::size_t(info.st_size);
        ok_ = true;
      }
    }
  }
  ::close(fd);
}

// An empty or failed mapping leaves data_ null, so there is nothing to unmap.
MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace kestrova::Redist
