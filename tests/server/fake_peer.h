// A peer agent played by the test: a listener on an ephemeral port that reads one packet per connection,
// unscrambles it, keeps it, and then answers it (the test's `answer` fills the reply), closes without a
// reply, says nothing until the peer is destroyed, sends only the first `reply_length` bytes of its
// reply and closes, or trickles its reply one byte every 20 ms.
#pragma once

#include "pi_cmd.h"
#include "pi_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace agenttest {

enum class PeerMode { Answer, CloseWithoutReply, Silent, ShortReply, Trickle };

class FakePeer {
public:
    // `address` (network order) is where it listens: 127.0.0.1, or every
    // address for a peer reached under another loopback address.
    explicit FakePeer(PeerMode mode, std::function<void(command_packet*)> answer = nullptr,
                      uint32_t address_to_bind = htonl(INADDR_LOOPBACK), int reply_length = PI_PACKET_SIZE)
        : mode_(mode), answer_(std::move(answer)), reply_length_(reply_length) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = address_to_bind;
        EXPECT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
        socklen_t size = sizeof address;
        EXPECT_EQ(0, ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size));
        port_ = ntohs(address.sin_port);
        EXPECT_EQ(0, ::listen(listener_, 64));
        thread_ = std::thread([this] { Serve(); });
    }

    ~FakePeer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // The last request as it arrived, unscrambled, and its length.
    command_packet request() {
        std::lock_guard<std::mutex> hold(lock_);
        return request_;
    }
    int request_length() {
        std::lock_guard<std::mutex> hold(lock_);
        return request_length_;
    }

private:
    void Serve() {
        while (!stop_) {
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            command_packet packet{};
            char* bytes = reinterpret_cast<char*>(&packet);
            int got = 0;
            while (got < PI_PACKET_SIZE) {
                ssize_t n = ::recv(connection, bytes + got, PI_PACKET_SIZE - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<int>(n);
            }
            pi_unscramble_pkt(bytes, PI_PACKET_SIZE);
            {
                std::lock_guard<std::mutex> hold(lock_);
                request_ = packet;
                request_length_ = got;
            }
            ++accepted_;
            if (mode_ == PeerMode::Answer || mode_ == PeerMode::ShortReply || mode_ == PeerMode::Trickle) {
                if (answer_)
                    answer_(&packet);
                pi_scramble_pkt(bytes, PI_PACKET_SIZE);
                if (mode_ == PeerMode::Answer)
                    ::send(connection, bytes, PI_PACKET_SIZE, MSG_NOSIGNAL);
                else if (mode_ == PeerMode::ShortReply)
                    ::send(connection, bytes, static_cast<size_t>(reply_length_), MSG_NOSIGNAL);
                for (int at = 0; mode_ == PeerMode::Trickle && at < PI_PACKET_SIZE && !stop_; ++at) {
                    if (::send(connection, bytes + at, 1, MSG_NOSIGNAL) != 1)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            } else if (mode_ == PeerMode::Silent) {
                while (!stop_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::close(connection);
        }
    }

    PeerMode mode_;
    std::function<void(command_packet*)> answer_;
    int reply_length_ = PI_PACKET_SIZE;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    command_packet request_{};
    int request_length_ = 0;
    std::thread thread_;
};

} // namespace agenttest
