#include "transport/video_streams.hpp"

#include <vector>

#include "corvane/base/big_endian.hpp"
#include "corvane/base/task.hpp"
#include "transport/video_reorderer.hpp"
#include "transport/video_stream.hpp"

// GCC 12 gets temporaries inside a co_await expression and a co_await inside an if's condition
// wrong: values are built, and results named, before they are used.
namespace corvane::link {
namespace {

constexpr std::size_t kVideoInboxCapacity = 64;

// The header with seq, prev and the keyframe flag exactly as queued, then the frame.
std::vector<Bytes> stream_pieces(QueuedFrame& frame) {
    const auto header = encode_video_stream_header(
        {.seq = big_endian::load_u64(frame.seq.data()), .prev = big_endian::load_u64(frame.prev.data()), .keyframe = frame.keyframe});
    std::vector<Bytes> pieces;
    pieces.emplace_back(header.begin(), header.end());
    pieces.push_back(std::move(frame.data));
    return pieces;
}

// Releases the frame once the client has acknowledged all of it, stopped it, or the connection
// has ended.
asio::awaitable<void> acknowledgement_waiter(SendStream stream, std::shared_ptr<VideoAccounting> accounting,
                                             std::uint64_t length) {
    co_await stream.settled();
    video_frame_done(*accounting, length);
}

asio::awaitable<void> write_frame(SendStream stream, std::vector<Bytes> pieces,
                                  std::shared_ptr<VideoAccounting> accounting, std::uint64_t length) {
    const Status written = co_await stream.write(std::move(pieces), true);
    if (!written) {
        video_frame_done(*accounting, length);
        co_return;
    }
    co_await acknowledgement_waiter(std::move(stream), std::move(accounting), length);
}

asio::awaitable<void> delayed_write(std::function<asio::awaitable<void>()> gate, SendStream stream,
                                    std::vector<Bytes> pieces, std::shared_ptr<VideoAccounting> accounting,
                                    std::uint64_t length) {
    co_await gate();
    co_await write_frame(std::move(stream), std::move(pieces), std::move(accounting), length);
}

asio::awaitable<void> reset_after_half(SendStream stream, std::vector<Bytes> pieces,
                                       std::shared_ptr<VideoAccounting> accounting, std::uint64_t length) {
    pieces[1].resize(pieces[1].size() / 2);
    const Status written = co_await stream.write(std::move(pieces));
    if (written) stream.reset(0);
    co_await acknowledgement_waiter(std::move(stream), std::move(accounting), length);
}

// Reads one stream into one frame and hands it to the reorderer; a stream that ends inside its
// header, is reset, or fails, gives nothing.
asio::awaitable<void> stream_reader(RecvStream stream, Sender<ReceivedFrame> inbox) {
    VideoStreamBuffer buffer;
    for (;;) {
        Bytes piece = co_await stream.read_some();
        if (piece.empty()) break;
        if (!buffer.append(piece)) {
            stream.stop(kVideoFrameTooLargeCode);
            co_return;
        }
    }
    if (stream.end() != RecvStream::End::Finished) co_return;
    auto frame = std::move(buffer).finish();
    if (!frame) co_return;
    co_await inbox.send(std::move(*frame));
}

asio::awaitable<void> reorder_frames(Receiver<ReceivedFrame> inbox, Sender<LinkEvent> events) {
    VideoReorderer reorderer;
    for (;;) {
        auto frame = co_await inbox.recv();
        if (!frame) co_return;
        for (ReceivedFrame& out : reorderer.push(std::move(*frame))) {
            LinkEvent event{LinkEvent::Video{std::move(out.data), out.keyframe}};
            const bool delivered = co_await events.send(std::move(event));
            if (!delivered) co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> video_writer(std::shared_ptr<LinkConnection> connection, Receiver<QueuedFrame> frames,
                                   std::shared_ptr<VideoAccounting> accounting, VideoStreamHook hook) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto frame = co_await frames.recv();
        if (!frame) co_return;
        const std::uint64_t length = frame->data.size();
        const VideoStreamFate fate = hook ? hook(*frame) : VideoStreamFate{};
        if (fate.kind == VideoStreamFate::Kind::Hold) continue;
        // Waits while the client's 64 streams are open.
        auto stream = co_await connection->open_uni();
        if (!stream) {
            video_frame_done(*accounting, length);
            continue;
        }
        std::vector<Bytes> pieces = stream_pieces(*frame);
        switch (fate.kind) {
            case VideoStreamFate::Kind::Delay:
                spawn(executor, delayed_write(fate.gate, std::move(*stream), std::move(pieces), accounting, length),
                      "video delayed write");
                continue;
            case VideoStreamFate::Kind::Reset:
                spawn(executor, reset_after_half(std::move(*stream), std::move(pieces), accounting, length),
                      "video reset");
                continue;
            default:
                break;
        }
        const Status written = co_await stream->write(std::move(pieces), true);
        if (!written) {
            video_frame_done(*accounting, length);
            continue;
        }
        // The next frame goes at once: earlier ones may still be in flight.
        spawn(executor, acknowledgement_waiter(std::move(*stream), accounting, length), "video acknowledgement");
    }
}

asio::awaitable<void> video_acceptor(std::shared_ptr<LinkConnection> connection, Sender<LinkEvent> events) {
    const auto executor = co_await asio::this_coro::executor;
    auto inbox = channel<ReceivedFrame>(kVideoInboxCapacity);
    const TaskHandle reorderer = spawn(executor, reorder_frames(std::move(inbox.second), std::move(events)),
                                       "video reorderer");
    std::vector<TaskHandle> readers;
    for (;;) {
        auto stream = co_await connection->accept_uni();
        if (!stream) break;
        readers.push_back(spawn(executor, stream_reader(std::move(*stream), inbox.first), "video stream reader"));
        std::erase_if(readers, [](const TaskHandle& reader) { return reader.is_finished(); });
    }
    // The connection has ended: a frame still being read is lost.
    { auto last_sender = std::move(inbox.first); }
    for (const TaskHandle& reader : readers) reader.abort();
    co_await reorderer.join();
}

}  // namespace corvane::link
