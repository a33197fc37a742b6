// An owning file descriptor: closed when its owner goes, moved but never copied.
#ifndef CASFAX_OS_FD_H_
#define CASFAX_OS_FD_H_

#include <utility>

namespace casfax::os {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd` (-1: none).
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // The descriptor, still owned; -1 when there is none.
  int get() const { return fd_; }
  // Whether it holds a descriptor.
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1);
  // Closes it now: 0, or the errno close gave (a delayed write error shows only there).
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace casfax::os

#endif  // CASFAX_OS_FD_H_
