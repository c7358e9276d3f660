// The overlay agent controller on the Windows platform layer: the agent (the child helper in its
// agent mode) started hidden with its output piped, watched, exited and stopped; the configuration
// download through WinHTTP against a loopback server.
#include <gtest/gtest.h>

#include "win_test_support.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "nebula.h"

namespace orv::service {
namespace {

using namespace std::chrono_literals;

class Lines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Has(std::string_view line) const {
    auto all = Get();
    return std::ranges::find(all, line) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ControllerOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("orv-controller-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
    // A blank (the argument is quoted) and non-ASCII letters (passed on as UTF-8) in the path.
    config_ = folder_ / L"config \u914d\u7f6e" / "nebula.yml";
    std::filesystem::create_directories(config_.parent_path());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  NebulaOptions Options(std::filesystem::path agent = test::ChildHelper()) {
    NebulaOptions options;
    options.agent = std::move(agent);
    options.goRunWait = 20ms;
    options.writeLine = [this](std::string_view line) { lines_.Add(line); };
    options.readMachineId = [] { return std::expected<std::string, std::string>("machine-1"); };
    return options;
  }
  void Script(const std::vector<std::string>& verbs) {
    std::ofstream file(config_, std::ios::binary | std::ios::trunc);
    for (const auto& verb : verbs) file << "# fake: " << verb << "\n";
  }
  std::filesystem::path folder_, config_;
  Lines lines_;
};

TEST_F(ControllerOnWindows, AgentOutputIsEchoedStdoutFirstAndItsExitReported) {
  Script({"err from stderr", "out first", "out Handshake timed out", "out second", "exit 3"});
  Nebula nebula(config_, Options());
  nebula.Start();
  nebula.Run();  // returns when the agent's output has ended
  ASSERT_TRUE(Eventually([&] { return lines_.Has("nebula exited exit status 3"); }));
  std::vector<std::string> watch;
  for (const auto& line : lines_.Get())
    if (line != "wait nebula" && !line.starts_with("nebula exited")) watch.push_back(line);
  // No certificate in this configuration: the check writes why, and the time-out is only echoed.
  EXPECT_EQ(watch, (std::vector<std::string>{"start nebula", "first", "Handshake timed out",
                                             "input did not contain a valid PEM encoded block", "second",
                                             "from stderr", "run end"}));
  EXPECT_EQ(nebula.Status(), 0);
}

TEST_F(ControllerOnWindows, StopTerminatesARunningAgent) {
  Script({"out up", "hang"});
  Nebula nebula(config_, Options());
  nebula.Start();
  nebula.GoRun();
  ASSERT_TRUE(Eventually([&] { return nebula.Status() == 1 && lines_.Has("up"); }));
  nebula.GoRun();  // no second agent while one runs
  nebula.Stop();
  ASSERT_TRUE(Eventually([&] { return nebula.Status() == 0 && lines_.Has("run end"); }));
  EXPECT_TRUE(lines_.Has("stop kill <nil>"));
  EXPECT_TRUE(lines_.Has("nebula exited exit status 1"));  // TerminateProcess with exit code 1
  const auto all = lines_.Get();
  EXPECT_EQ(std::ranges::count(all, "start nebula"), 1);
}

TEST_F(ControllerOnWindows, MissingAgentIsAStartErrorAndStatusStaysZero) {
  Script({});
  Nebula nebula(config_, Options(folder_ / "nebula" / "nebula.exe"));
  nebula.Start();
  nebula.GoRun();
  ASSERT_TRUE(Eventually([&] {
    return std::ranges::any_of(lines_.Get(), [](const auto& l) { return l.starts_with("Error starting command: "); });
  }));
  EXPECT_EQ(nebula.Status(), 0);
  nebula.Stop();  // the last command never got a process: nothing happens
  EXPECT_FALSE(std::ranges::any_of(lines_.Get(), [](const auto& l) { return l.starts_with("stop kill"); }));
}

TEST_F(ControllerOnWindows, DownloadWritesTheReplyAndSendsTheDocumentedRequest) {
  test::OneShotHttpServer cloud(
      "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\npki:\n  cert: fresh\n");
  NebulaOptions options = Options();
  options.cloudOrigin = "http://127.0.0.1:" + std::to_string(cloud.port());
  Nebula nebula(config_, options);
  nebula.Start();
  nebula.SetToken("member-token");
  auto result = nebula.DownloadConfig("Kilnpod<&>", "aa:bb");
  ASSERT_TRUE(result) << result.error();
  std::ifstream file(config_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "pki:\n  cert: fresh\n");
  const std::string request = cloud.Request();
  EXPECT_TRUE(request.starts_with("POST /hdc/api/vnet/config/client HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nAuthorization: member-token\r\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with(
      "\r\n\r\n{\"device_type\":\"Kilnpod\\u003c\\u0026\\u003e\",\"device_id\":\"aa:bb\",\"client_id\":\"machine-1\"}"))
      << request;
}

TEST_F(ControllerOnWindows, RefusedDownloadLeavesTheFileAlone) {
  {
    std::ofstream file(config_, std::ios::binary);
    file << "previous";
  }
  test::OneShotHttpServer cloud("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  NebulaOptions options = Options();
  options.cloudOrigin = "http://127.0.0.1:" + std::to_string(cloud.port());
  Nebula nebula(config_, options);
  nebula.Start();
  auto result = nebula.DownloadConfig("Kilnpod", "aa:bb");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "download failed: Unexpected status code 401");
  std::ifstream file(config_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "previous");
}

}  // namespace
}  // namespace orv::service
