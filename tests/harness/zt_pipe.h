// A pipe for tests that need a descriptor to make readable at will (an
// external descriptor of the wait loop): closed with the object.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

struct zt_pipe {
  int fd[2] = {-1, -1};
  zt_pipe() {
    if (pipe(fd) != 0) std::abort();
  }
  ~zt_pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  zt_pipe(const zt_pipe &) = delete;
  zt_pipe &operator=(const zt_pipe &) = delete;
  int rd() const { return fd[0]; }
  int wr() const { return fd[1]; }
  // One byte in: readable from here on.
  void put() const { ASSERT_EQ(write(fd[1], "x", 1), 1); }
  // Reads what is in (the pipe blocks: only while something is).
  void drain() const {
    char b[64];
    while (read(fd[0], b, sizeof b) == static_cast<ssize_t>(sizeof b)) {
    }
  }
};
