// Whether a limit on tasks binds the process: a pids cgroup, its own or one
// above it, and RLIMIT_NPROC for a user other than root. Each case runs in
// a child that joins a cgroup made for it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/threads.h"

namespace velorin::platform {
namespace {

bool Write(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// The folder under which this process may make a pids cgroup, and whether
// it is the unified hierarchy's; empty where neither is mounted as usual.
std::pair<std::string, bool> PidsParent() {
  struct stat info {};
  if (stat("/sys/fs/cgroup/pids/pids.max", &info) == 0 ||
      stat("/sys/fs/cgroup/pids/cgroup.procs", &info) == 0) {
    return {"/sys/fs/cgroup/pids", false};
  }
  if (stat("/sys/fs/cgroup/cgroup.subtree_control", &info) == 0) return {"/sys/fs/cgroup", true};
  return {"", false};
}

// Runs `check` in a child that joined `folder`; its verdict.
bool InChild(const std::string& folder, const std::function<bool()>& check) {
  const pid_t child = fork();
  if (child == 0) {
    const bool joined = Write(folder + "/cgroup.procs", std::to_string(getpid()));
    _exit(!joined ? 2 : check() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TaskLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto [parent, unified] = PidsParent();
    if (parent.empty()) GTEST_SKIP() << "no pids cgroup hierarchy mounted";
    outer_ = parent + "/velorin-task-limit-" + std::to_string(getpid());
    inner_ = outer_ + "/inner";
    if (mkdir(outer_.c_str(), 0755) != 0) GTEST_SKIP() << "no cgroup can be made here";
    if (unified) Write(outer_ + "/cgroup.subtree_control", "+pids");
    struct stat info {};
    if (mkdir(inner_.c_str(), 0755) != 0 || stat((inner_ + "/pids.max").c_str(), &info) != 0 ||
        !InChild(inner_, [] { return true; })) {
      GTEST_SKIP() << "no process can join a pids cgroup made here";
    }
  }
  void TearDown() override {
    rmdir(inner_.c_str());
    rmdir(outer_.c_str());
  }

  std::string outer_, inner_;
};

TEST_F(TaskLimit, ANumberInTheCgroupOrAboveItBinds) {
  ASSERT_TRUE(Write(outer_ + "/pids.max", "max"));
  ASSERT_TRUE(Write(inner_ + "/pids.max", "max"));
  EXPECT_TRUE(InChild(inner_, [] { return !TaskLimitSet(); })) << "no number anywhere";
  ASSERT_TRUE(Write(inner_ + "/pids.max", "1000"));
  EXPECT_TRUE(InChild(inner_, [] { return TaskLimitSet(); })) << "its own";
  ASSERT_TRUE(Write(inner_ + "/pids.max", "max"));
  ASSERT_TRUE(Write(outer_ + "/pids.max", "1000"));
  EXPECT_TRUE(InChild(inner_, [] { return TaskLimitSet(); })) << "the one above it";
  ASSERT_TRUE(Write(outer_ + "/pids.max", "max"));
  EXPECT_TRUE(InChild(inner_, [] { return !TaskLimitSet(); })) << "lifted";
}

TEST_F(TaskLimit, RlimitNprocBindsAUserOtherThanRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_TRUE(Write(outer_ + "/pids.max", "max"));
  ASSERT_TRUE(Write(inner_ + "/pids.max", "max"));
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &now), 0);
  const auto as_nobody = [](rlim_t most) {
    const rlimit tasks{most, most};
    return setrlimit(RLIMIT_NPROC, &tasks) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
  };
  const rlim_t some = now.rlim_max == RLIM_INFINITY ? 100000 : now.rlim_max;
  EXPECT_TRUE(InChild(inner_, [&] { return as_nobody(some) && TaskLimitSet(); }));
  if (now.rlim_max == RLIM_INFINITY) {
    EXPECT_TRUE(InChild(inner_, [&] { return as_nobody(RLIM_INFINITY) && !TaskLimitSet(); }));
  }
}

}  // namespace
}  // namespace velorin::platform
