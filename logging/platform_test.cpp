/*
 * Exercises the platform layer against the real system: text splitting, number parsing, UDP
 * sockets, wait sets, pipes, threads and the clock. The tests share no state, and each builds its
 * own objects. Most follow one path from end to end: bind or create, send, wait, read, then check
 * that a second read or query finds nothing. The socket and pipe tests use real ports and a real
 * file under /tmp, so they pick free ports and a name with the process id in it.
 */
#include "logging/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "logging/assert.h"
#include "logging/sockets.h"
#include "logging/text_number.h"
#include "logging/thread.h"
#include "logging/wait_set.h"

namespace Logging {
namespace {

TEST(Platform, SplitLeavesOutEmptyPieces) {
  std::vector<std::string> out{"kept"};
  // Split appends and never clears, so "kept" stays in front. The empty pieces before a, between
  // the two separators and after b are dropped.
  Split(";a;;b;", ';', out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b"}));
  Split("", ';', out);
  Split(";;;", ';', out);
  EXPECT_EQ(out.size(), 3u);
}

TEST(Platform, NamesOfTheExecutable) {
  EXPECT_EQ(GetExeName(), "logging_test");
  EXPECT_FALSE(GetExeDirectory().empty());
  EXPECT_EQ(TrimExtension("a.b.c"), "a.b");
  EXPECT_EQ(TrimExtension("abc"), "abc");
  EXPECT_EQ(dword2str(4294967295u), "4294967295");
}

TEST(Platform, NarrowNumbers) {
  const struct {
    const char* text;
    bool ok;
    unsigned long long value;
  } cases[] = {{" 1Fh ", true, 31},
               {"1F h", false, 0},
               {"0x1F", true, 31},
               {"00x1F", true, 31},
               {"12 3", false, 0},
               {"", false, 0},
               {"  ", false, 0},
               {"42", true, 42},
               {"4a", false, 0},
               {"18446744073709551615", true, 18446744073709551615ull},
               {"18446744073709551616", false, 0},
               {"x1", false, 0},
               {"1x2", false, 0}};
  // Base 10 is only the default: an h suffix or an x prefix switches to hexadecimal, so "1Fh"
  // gives 1 * 16 + 15 = 31, while "4a" without either mark fails. Outer blanks are skipped, inner
  // ones refused. The largest 64-bit value passes and one more fails instead of wrapping to 0.
  for (const auto& c : cases) {
    unsigned long long value = 7;
    EXPECT_EQ(TextToNumber(value, c.text, 10), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  unsigned long long value = 0;
  EXPECT_TRUE(TextToNumber(value, "zz", 36));
  // z is digit 35, the highest in base 36, so the result is 1295.
  EXPECT_EQ(value, 35u * 36 + 35);
}

TEST(Platform, UdpBindTakesTheFirstFreePortAndNeverTheLast) {
  UDPSocket first;
  // Find two adjacent free ports by binding the first one in a high range.
  std::uint32_t base = 0;
  // The upper end of the range is excluded, so each try offers a single port, and the loop stops
  // at the first one that binds.
  for (std::uint32_t port = 40000; port < 60000 && base == 0; port += 7) {
    if (first.Bind(port, port + 1) == port) base = port;
  }
  ASSERT_NE(base, 0u);
  EXPECT_EQ(first.GetPort(), base);
  UDPSocket second;
  // The first socket still holds base, which leaves base + 1 to base + 49 as possible results.
  const std::uint32_t got = second.Bind(base, base + 50);
  EXPECT_GT(got, base);
  EXPECT_LT(got, base + 50);
  UDPSocket third;
  EXPECT_EQ(third.Bind(base, base + 1), 0u);  // the only candidate is taken
  // A datagram through the loopback arrives whole.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(got));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(first.SendTo(to, "ping", 4), 4);
  // The socket lives on the stack, so the shared pointer gets a deleter that does nothing.
  auto socket = std::shared_ptr<WaitableObject>(&second, [](WaitableObject*) {});
  WaitableObjects set;
  set += socket;
  ASSERT_TRUE(set.Wait(-1));
  EXPECT_TRUE(set.EventFor(&second));
  EXPECT_FALSE(set.EventFor(&second));  // consumed
  const std::uint8_t* data = nullptr;
  sockaddr_in from{};
  ASSERT_EQ(second.GetData(&data, &from), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 4), "ping");
  // The one datagram has been read, so a further call returns 0 instead of blocking.
  EXPECT_EQ(second.GetData(&data, &from), 0u);
}

TEST(Platform, WaitSetWakesOnAPipe) {
  SimplePipe pipe;
  PipeLineReset(pipe);
  ASSERT_TRUE(PipeLineCreate(pipe));
  WaitableObjects set;
  set.AttachWaitableObject({pipe.read});
  ASSERT_TRUE(PipeLineWrite(pipe));
  ASSERT_TRUE(set.Wait(-1));
  EXPECT_TRUE(set.EventFor(WaitableHandle{pipe.read}));
  // The byte was never read from the pipe, so it is the recorded event that is used up, not the
  // pipe's own state.
  EXPECT_FALSE(set.EventFor(WaitableHandle{pipe.read}));
  PipeLineClose(pipe);
  EXPECT_EQ(pipe.read, -1);
  EXPECT_EQ(pipe.write, -1);
  WaitableObjects empty;
  EXPECT_FALSE(empty.Wait(-1));
}

TEST(Platform, NamedPipeLivesUnderTmpAndIsRemoved) {
  const std::string name = "logging-control-test-" + std::to_string(getpid());
  const std::string path = "/tmp/" + name + ".socket";
  {
    // The inner scope destroys the server before the last stat, which expects the socket file to
    // be gone.
    std::unique_ptr<UnixPipe> server(CreateNamedPipe(name.c_str()));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    int error = -1;
    UnixPipe client(name.c_str(), false, &error);
    EXPECT_EQ(error, 0);
    // The client connects first, so the server's Connect with 0 already has a peer to take.
    ASSERT_TRUE(client.Connect(1000, &error));
    ASSERT_TRUE(server->Connect(0));
    EXPECT_EQ(client.Send("cmd", 3, 0), 3);
    char buffer[8] = {};
    EXPECT_EQ(server->Receive(buffer, sizeof(buffer), 1000), 3);
    EXPECT_EQ(std::string(buffer, 3), "cmd");
    EXPECT_EQ(server->Receive(buffer, sizeof(buffer), 60), 0);  // silent: gives up after the time-out
  }
  struct stat info {};
  EXPECT_NE(stat(path.c_str(), &info), 0);
}

std::uint32_t Twice(void* argument) {
  *static_cast<int*>(argument) *= 2;
  return 0;
}

TEST(Platform, Threads) {
  int value = 21;
  ThreadHandle* thread = CreateThread(Twice, &value);
  ASSERT_NE(thread, nullptr);
  // The thread works on a local variable, so it must have ended before value is read or goes out
  // of scope.
  EXPECT_EQ(WaitForThreadTermination(thread), 0u);
  EXPECT_EQ(value, 42);
  const auto before = AssertControl::FailureCount();
  // A null handle also returns 0, like a thread that ended well; only the raised failure count
  // tells the two apart.
  EXPECT_EQ(WaitForThreadTermination(nullptr), 0u);
  EXPECT_EQ(AssertControl::FailureCount(), before + 1);
}

TEST(Platform, MillisecondClockMoves) {
  const std::uint32_t start = GetTimeInMillisec();
  Sleep(20);
  const std::uint32_t end = GetTimeInMillisec();
  // With a start of 4294967290 and an end of 14 the difference is still 20. The bound is below the
  // 20 slept to allow for coarse clocks.
  EXPECT_GE(static_cast<std::uint32_t>(end - start), 15u);  // unsigned difference survives the wrap
  EXPECT_EQ(GetCurrentProcessId(), static_cast<std::uint32_t>(getpid()));
}

}  // namespace
}  // namespace Logging
