// The one open every read of the module goes through (programs, settings,
// the kernel's texts): what a program another thread starts meanwhile
// inherits of it, and what the open waits on.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/proc_text.h"

namespace velorin::platform {
namespace {

// What the descriptor names, as the kernel shows it; empty when it is not open.
std::string Target(pid_t pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

class FilesOpenedToRead : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/velorin-reading-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    std::ofstream(folder_ + "/program.qasm") << "OPENQASM 2.0;\nqreg q[1];\n";
    ASSERT_EQ(mkfifo((folder_ + "/pipe").c_str(), 0600), 0);
    // An open that waits on the pipe nobody writes ends the run rather than hang it.
    alarm(60);
  }
  void TearDown() override {
    alarm(0);
    std::remove((folder_ + "/program.qasm").c_str());
    std::remove((folder_ + "/pipe").c_str());
    rmdir(folder_.c_str());
  }
  std::string Path() const {
    const std::string name = GetParam();
    return name.front() == '/' ? name : folder_ + "/" + name;
  }

  std::string folder_;
};

TEST_P(FilesOpenedToRead, AProgramStartedMeanwhileInheritsNothing) {
  const int fd = OpenToRead(Path().c_str());
  ASSERT_GE(fd, 0) << Path();
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Asked of a started program itself: its own descriptor of that number, if
  // any, is not this file.
  const std::string ours = Target(getpid(), fd);
  ASSERT_FALSE(ours.empty());
  const std::string script = "[ \"$(readlink /proc/$$/fd/" + std::to_string(fd) + ")\" != '" +
                             ours + "' ]";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the started program holds " << ours;
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfFile, FilesOpenedToRead,
                         ::testing::Values("program.qasm", "pipe", ".", "/proc/self/status"));

}  // namespace
}  // namespace velorin::platform
