// The command-line service, run as the demo runs it: two clients join and talk; the output tells
// who joined and what flowed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "media_service/tests/test_client.h"
#include "support/loopback_net.h"

extern char** environ;

namespace kivpeer {
namespace {

using testing::Received;
using testing::TestClient;

// Spawns the real binary for a 2500 ms run with its standard output in a pipe, lets two clients
// exchange audio meanwhile, and compares the collected text only after the process has ended by
// itself.
TEST(CommandLine, RelaysBetweenTwoClientsAndReportsIt) {
  const std::string address = kiv_test::loopbackIp(53, 200);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {KIV_MEDIA_SERVICE_CLI, "--address", address, "--report-ms",
                                   "300",                 "--run-ms",  "2500"};
  // argv points into the strings of args, so args must stay unchanged until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, KIV_MEDIA_SERVICE_CLI, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // The child holds its own copy of the write end. Were this one left open, the reader would never
  // see end of file and the join below would hang.
  close(out[1]);
  std::string output;
  // Draining the pipe while the service runs keeps the child from blocking on a full pipe.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) output.append(buf, n);
  });

  // Wait for the service to listen, then two clients join and one talks.
  TestClient::Config c;
  c.address = address;
  c.uid = 7;
  c.name = "alice";
  TestClient alice(c);
  std::string error;
  bool joined = false;
  // The process may not be listening yet, so a failed join is tried again, up to 50 times.
  for (int i = 0; i < 50 && !joined; ++i) {
    joined = alice.Join(&error, 500);
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(joined) << error;
  c.uid = 8;
  c.name = "bob";
  TestClient bob(c);
  ASSERT_TRUE(bob.Join(&error)) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (uint16_t seq = 1; seq <= 20; ++seq) alice.SendAudio(seq, seq * 160u, Bytes(20, 1));
  EXPECT_TRUE(bob.WaitFor([](const Received& r) { return r.header.type == kPtAudio && r.header.seq == 20; }));

  int status = 0;
  waitpid(pid, &status, 0);
  // The reader appends to output without a lock; only after this join may the test read it.
  reader.join();
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("user 7 (\"alice\") joined room"), std::string::npos) << output;
  EXPECT_NE(output.find("user 8 (\"bob\") joined room"), std::string::npos) << output;
  EXPECT_NE(output.find("flow: user 7 room \"room\": audio in 20"), std::string::npos) << output;
  // Bob sent nothing and was relayed all 20 of alice's packets.
  EXPECT_NE(output.find("flow: user 8 room \"room\": audio in 0 (+0), audio out 20"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace kivpeer
