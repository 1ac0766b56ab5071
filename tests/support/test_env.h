#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zanfo::test {

namespace fs = std::filesystem;

// How long a test waits for an event of the code under test: far above any
// expected time, it only bounds a hang.
inline constexpr std::chrono::seconds HANG{120};

// A fresh temporary HOME with XDG folders; the variables are put back when
// the object goes away.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& path() const { return root_; }
  fs::path data_dir() const;  // the application data folder

 private:
  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets or unsets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh empty temporary folder, removed at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The running test again, in a new process of the test program that cannot
// start another thread (its address space has no room for a thread's stack).
// The test calls starved_of_threads() first: in the parent it runs the child
// and answers its exit status; in the child it sets the limit and answers
// nullopt, and the test ends the child with std::_Exit(STARVED_CHILD_PASSED)
// when all it checks holds (a child that ends otherwise failed).
inline constexpr int STARVED_CHILD_PASSED = 77;
std::optional<int> starved_of_threads();

}  // namespace zanfo::test
