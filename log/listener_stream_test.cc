// The stream to one output listener over a real loopback connection: it never waits, a
// listener that cannot keep up loses whole blocks and is told once how much, and one that
// takes nothing for long, or whose connection fails, is given up.
#include "log/listener_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "types/zr_exception.h"
#include "types/zr_listen_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kGiveUpAfter = 8u << 20;

/// A listener and the daemon's stream to it.
class Connected : public ::testing::Test {
 protected:
  Connected()
      : listen_(0),
        stream_(ZR_TSocket::Connect(ZR_TString("127.0.0.1"), listen_.Port(), 5000)),
        peer_(listen_.Accept(5000)) {}

  /// Block `i`: 256 bytes that name it.
  static std::string Block(size_t i) {
    std::string block = "block-" + std::to_string(i) + "-";
    block.resize(256, static_cast<char>('a' + i % 26));
    return block;
  }
  bool Offer(const std::string& block) { return stream_.Offer(block.data(), block.size()); }

  /// The frames that arrive until none has come for 200 ms, while the stream sends on
  /// what it queued.
  std::vector<std::string> Received() {
    std::vector<std::string> frames;
    for (;;) {
      stream_.SendQueued();
      if (!peer_->WaitReadable(200)) return frames;
      char chunk[65536];
      size_t n = peer_->ReadSome(chunk, sizeof chunk);
      if (n == 0) return frames;
      bytes_.append(chunk, n);
      while (bytes_.size() >= 4) {
        size_t length = size_t{static_cast<unsigned char>(bytes_[0])} << 24 |
                        size_t{static_cast<unsigned char>(bytes_[1])} << 16 |
                        size_t{static_cast<unsigned char>(bytes_[2])} << 8 |
                        static_cast<unsigned char>(bytes_[3]);
        if (bytes_.size() < 4 + length) break;
        frames.push_back(bytes_.substr(4, length));
        bytes_.erase(0, 4 + length);
      }
    }
  }

  ZR_TListenSocket listen_;
  logging::ListenerStream stream_;
  std::unique_ptr<ZR_TSocket> peer_;
  std::string bytes_;  ///< received bytes not yet a whole frame
};

TEST_F(Connected, AListenerThatFallsBehindLosesWholeBlocksAndIsToldOnceWhenItCatchesUp) {
  auto begin = Clock::now();
  size_t offered = 0;
  while (stream_.LostBytes() == 0) ASSERT_TRUE(Offer(Block(offered++)));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Offer(Block(offered++)));
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5)) << "offering waited for the listener";

  std::vector<std::string> frames = Received();
  ASSERT_FALSE(frames.empty());
  ASSERT_LT(frames.size(), offered);
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i], Block(i)) << "the listener got a block other than the next one";
  }
  const uint64_t lost = (offered - frames.size()) * 256;
  EXPECT_EQ(stream_.LostBytes(), lost);

  ASSERT_TRUE(Offer(Block(offered)));
  ASSERT_TRUE(Offer(Block(offered + 1)));
  EXPECT_EQ(Received(), (std::vector<std::string>{
                            "\n" + std::to_string(lost) + " bytes of log output were lost\n",
                            Block(offered), Block(offered + 1)}));
  EXPECT_EQ(stream_.LostBytes(), 0u);
}

TEST_F(Connected, AListenerThatTakesNothingIsGivenUpOnceItHasLost8MiB) {
  size_t offered = 0;
  while (Offer(Block(offered))) {
    ++offered;
    ASSERT_LT(stream_.LostBytes(), kGiveUpAfter);
  }
  EXPECT_EQ(stream_.LostBytes(), kGiveUpAfter) << "given up at the 8 MiB lost";
}

TEST_F(Connected, AListenerWhoseConnectionEndsFailsTheStream) {
  peer_.reset();
  EXPECT_THROW(
      {
        for (size_t i = 0; i < 100000; ++i) Offer(Block(i));
      },
      ZR_ECouldNotWriteToSocket);
}

}  // namespace
