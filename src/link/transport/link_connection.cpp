#include "transport/link_connection.hpp"

#include <algorithm>

#include "transport/quic_endpoint.hpp"

namespace corvane::link {

namespace {

// A writer waits while its stream holds this much the peer has not acknowledged: enough for
// the largest control message several times over, and a bound on what a stalled peer costs.
constexpr std::uint64_t kMaxUnacknowledged = 4 * 1024 * 1024;

}  // namespace

namespace {

// A step as a coroutine of its own. Its result travels in an optional, since co_spawn wants
// results it can make empty. The step stays with the caller, which waits for it. (GCC 12
// destroys some temporaries of a co_await expression twice: steps are never passed by value.)
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_step(F* step) {
    co_return (*step)();
}

template <class F>
asio::awaitable<void> run_void_step(F* step) {
    (*step)();
    co_return;
}

}  // namespace

// A step runs to its end once it is on the strand, so the caller's cancellation is not passed on
// to it: Boost 1.81's co_spawn delivers a cancellation through the strand after the step may have
// finished and its completion handler gone, and would then use that handler's freed signal.
template <class F>
auto LinkConnection::on_strand(F& step) -> asio::awaitable<std::invoke_result_t<F&>> {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        co_await asio::co_spawn(strand_, run_void_step(&step),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    } else {
        auto result = co_await asio::co_spawn(strand_, run_step(&step),
                                              asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        co_return std::move(*result);
    }
}

LinkConnection::LinkConnection(const std::shared_ptr<QuicEndpoint>& endpoint, SocketAddress remote)
    : strand_(endpoint->strand_), endpoint_(endpoint), remote_(std::move(remote)) {}

LinkConnection::~LinkConnection() = default;

asio::awaitable<std::expected<void, CloseCause>> LinkConnection::established() const {
    co_return co_await established_.wait();
}

void LinkConnection::close(std::uint64_t code, std::string reason) {
    asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
        self->quic_->close(code, reason, QuicClock::now());
        self->flush();
    });
}

bool LinkConnection::send_datagram(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxDatagramSize) return false;
    asio::post(strand_, [self = shared_from_this(), copy = Bytes(bytes.begin(), bytes.end())] {
        self->quic_->send_datagram(copy);
        self->flush();
    });
    return true;
}

asio::awaitable<std::optional<Bytes>> LinkConnection::read_datagram() {
    auto datagram = co_await datagrams_.second.recv();
    if (datagram) datagram_bytes_ -= datagram->size();
    co_return datagram;
}

asio::awaitable<Result<BidiStream>> LinkConnection::open_bidi() {
    auto open = [this]() -> Result<BidiStream> {
        auto id = quic_->open_stream(StreamKind::Bidi);
        if (!id) return fail(std::move(id.error()));
        auto [tx, rx] = unbounded_channel<StreamPiece>();
        readers_.emplace(*id, std::move(tx));
        return BidiStream{make_send_stream(*id), RecvStream(shared_from_this(), *id, std::move(rx))};
    };
    co_return co_await on_strand(open);
}

asio::awaitable<Result<SendStream>> LinkConnection::open_uni() {
    auto credit = credit_.first.subscribe();
    auto open = [this]() -> std::optional<Result<SendStream>> {
        if (quic_->is_closed()) return fail("the connection is closed");
        if (quic_->streams_left(StreamKind::Uni) == 0) return std::nullopt;
        auto id = quic_->open_stream(StreamKind::Uni);
        if (!id) return fail(std::move(id.error()));
        return make_send_stream(*id);
    };
    for (;;) {
        auto opened = co_await on_strand(open);
        if (opened) co_return std::move(*opened);
        co_await credit.changed();
    }
}

asio::awaitable<std::optional<BidiStream>> LinkConnection::accept_bidi() {
    auto stream = co_await bidi_streams_.second.recv();
    if (!stream) co_return std::nullopt;
    co_return BidiStream{SendStream(shared_from_this(), stream->id, std::move(*stream->settled)),
                         RecvStream(shared_from_this(), stream->id, std::move(*stream->pieces))};
}

asio::awaitable<std::optional<RecvStream>> LinkConnection::accept_uni() {
    auto stream = co_await uni_streams_.second.recv();
    if (!stream) co_return std::nullopt;
    co_return RecvStream(shared_from_this(), stream->id, std::move(*stream->pieces));
}

asio::awaitable<void> LinkConnection::flushed() {
    auto progress = progress_.first.subscribe();
    auto done = [this] { return quic_->is_closed() || quic_->unacknowledged_bytes() == 0; };
    while (!co_await on_strand(done)) co_await progress.changed();
}

std::optional<DeviceId> LinkConnection::peer_device_key() const {
    std::lock_guard lock(facts_mutex_);
    return peer_device_key_;
}

std::optional<ByteArray<kPathKeyMaterialSize>> LinkConnection::path_key_material() const {
    std::lock_guard lock(facts_mutex_);
    return path_key_material_;
}

QuicStats LinkConnection::stats() const { return quic_->stats(); }

void LinkConnection::flush() {
    if (const auto endpoint = endpoint_.lock()) endpoint->flush(*this);
}

SendStream LinkConnection::make_send_stream(StreamId id) {
    SetOnce<std::optional<std::uint64_t>> settled;
    settlements_.emplace(id, settled);
    return SendStream(shared_from_this(), id, std::move(settled));
}

void LinkConnection::dispatch_events() {
    while (auto event = quic_->next_event()) on_event(*event);
}

void LinkConnection::on_event(QuicEvent& event) {
    if (std::holds_alternative<HandshakeCompleted>(event)) {
        on_handshake();
    } else if (const auto* opened = std::get_if<StreamOpened>(&event)) {
        on_stream_opened(opened->id);
    } else if (auto* data = std::get_if<StreamData>(&event)) {
        deliver(data->id, StreamPiece{std::move(data->bytes), data->fin, std::nullopt});
    } else if (const auto* reset = std::get_if<StreamReset>(&event)) {
        deliver(reset->id, StreamPiece{{}, false, reset->code});
    } else if (const auto* closed = std::get_if<StreamClosed>(&event)) {
        if (const auto it = settlements_.find(closed->id); it != settlements_.end()) {
            it->second.set(closed->code);
            settlements_.erase(it);
        }
    } else if (std::holds_alternative<StreamsAvailable>(event)) {
        credit_.first.send(credit_.first.get() + 1);
    } else if (auto* datagram = std::get_if<DatagramReceived>(&event)) {
        on_datagram(std::move(datagram->bytes));
    } else if (const auto* ended = std::get_if<ConnectionClosed>(&event)) {
        end_everything(ended->cause);
    }
}

void LinkConnection::on_handshake() {
    {
        std::lock_guard lock(facts_mutex_);
        peer_device_key_ = quic_->peer_device_key();
        if (auto material = quic_->export_keying_material(kPathKeysLabel, kPathKeyMaterialSize)) {
            path_key_material_.emplace();
            std::copy(material->begin(), material->end(), path_key_material_->begin());
        }
    }
    established_.set({});
}

void LinkConnection::on_stream_opened(StreamId id) {
    auto [tx, rx] = unbounded_channel<StreamPiece>();
    readers_.emplace(id, std::move(tx));
    PeerStream stream{id, std::make_shared<Receiver<StreamPiece>>(std::move(rx)), std::nullopt};
    if (!is_bidi(id)) {
        uni_streams_.first.try_send(std::move(stream));
        return;
    }
    SetOnce<std::optional<std::uint64_t>> settled;
    settlements_.emplace(id, settled);
    stream.settled.emplace(std::move(settled));
    bidi_streams_.first.try_send(std::move(stream));
}

// A piece for a stream nobody reads any more is handed straight back to the window.
void LinkConnection::deliver(StreamId id, StreamPiece piece) {
    const auto it = readers_.find(id);
    const std::size_t size = piece.bytes.size();
    const bool last = piece.fin || piece.reset;
    if (it == readers_.end() || !it->second.try_send(std::move(piece))) {
        quic_->consume(id, size);
    }
    if (last && it != readers_.end()) readers_.erase(it);
}

void LinkConnection::on_datagram(Bytes bytes) {
    const std::size_t limit = quic_->config().transport().datagram_receive_buffer;
    if (datagram_bytes_ + bytes.size() > limit) return;
    datagram_bytes_ += bytes.size();
    if (!datagrams_.first.try_send(std::move(bytes))) datagram_bytes_ -= bytes.size();
}

// Everything waiting on the connection learns that it ended: reads end after what already
// arrived, writers and openers fail, streams count as settled.
void LinkConnection::end_everything(const CloseCause& cause) {
    established_.set(std::unexpected(cause));
    closed_.set(cause);
    readers_.clear();
    for (auto& [id, settled] : settlements_) settled.set(std::nullopt);
    settlements_.clear();
    datagrams_.second.close();
    bidi_streams_.second.close();
    uni_streams_.second.close();
    // Streams nobody accepted will not be.
    while (bidi_streams_.second.try_recv()) {
    }
    while (uni_streams_.second.try_recv()) {
    }
    credit_.first.send(credit_.first.get() + 1);
    progress_.first.send(progress_.first.get() + 1);
}

asio::awaitable<Status> SendStream::write(std::vector<Bytes> pieces, bool finish) {
    LinkConnection& c = *connection_;
    const StreamId id = id_;
    auto progress = c.progress_.first.subscribe();
    // Queues the pieces when the stream has room: true when they went, false to wait.
    auto queue = [&c, id, &pieces, finish]() -> Result<bool> {
        if (c.quic_->is_closed()) return fail("the connection is closed");
        if (c.quic_->unacknowledged_bytes(id) >= kMaxUnacknowledged) return false;
        Status written;
        for (std::size_t i = 0; i < pieces.size() && written; ++i) {
            written = c.quic_->write(id, std::move(pieces[i]), finish && i + 1 == pieces.size());
        }
        if (written && finish && pieces.empty()) written = c.quic_->write(id, {}, true);
        c.flush();
        if (!written) return fail(std::move(written.error()));
        return true;
    };
    for (;;) {
        const auto queued = co_await c.on_strand(queue);
        if (!queued) co_return fail(queued.error());
        if (*queued) co_return Status{};
        co_await progress.changed();
    }
}

asio::awaitable<Status> SendStream::finish() {
    std::vector<Bytes> nothing;
    co_return co_await write(std::move(nothing), true);
}

void SendStream::reset(std::uint64_t code) {
    asio::post(connection_->strand_, [c = connection_, id = id_, code] {
        c->quic_->reset_stream(id, code);
        c->flush();
    });
}

RecvStream::RecvStream(std::shared_ptr<LinkConnection> connection, StreamId id, Receiver<StreamPiece> pieces)
    : state_(std::make_shared<State>(std::move(connection), id, std::move(pieces))) {}

asio::awaitable<Bytes> RecvStream::read_some() {
    State& s = *state_;
    if (s.taken == s.buffer.size() && !co_await s.fill()) co_return Bytes{};
    Bytes out(s.buffer.begin() + static_cast<std::ptrdiff_t>(s.taken), s.buffer.end());
    s.taken = s.buffer.size();
    co_return out;
}

asio::awaitable<bool> RecvStream::read_exact(std::span<std::uint8_t> out) {
    State& s = *state_;
    std::size_t filled = 0;
    while (filled < out.size()) {
        if (s.taken == s.buffer.size() && !co_await s.fill()) co_return false;
        const std::size_t take = std::min(out.size() - filled, s.buffer.size() - s.taken);
        std::copy_n(s.buffer.begin() + static_cast<std::ptrdiff_t>(s.taken), take,
                    out.begin() + static_cast<std::ptrdiff_t>(filled));
        s.taken += take;
        filled += take;
    }
    co_return true;
}

// Takes the next piece that has bytes; false, with `end` set, when the stream has ended.
asio::awaitable<bool> RecvStream::State::fill() {
    while (!end) {
        if (fin_seen) {
            end = End::Finished;
            break;
        }
        auto piece = co_await pieces.recv();
        if (!piece) {
            end = End::Lost;
            break;
        }
        if (piece->reset) {
            end = End::Reset;
            reset_code = piece->reset;
            break;
        }
        fin_seen = piece->fin;
        if (piece->bytes.empty()) continue;
        give_back(piece->bytes.size());
        buffer = std::move(piece->bytes);
        taken = 0;
        co_return true;
    }
    buffer.clear();
    taken = 0;
    co_return false;
}

// The bytes are the reader's now: the peer may send as many more.
void RecvStream::State::give_back(std::size_t count) {
    asio::post(connection->strand_, [c = connection, id = id, count] {
        c->quic_->consume(id, count);
        c->flush();
    });
}

// What still waits unread goes back to the window with the stop, on the strand, where no more
// pieces can come in behind it.
void RecvStream::State::stop(std::uint64_t code) {
    if (end) return;
    end = End::Stopped;
    asio::post(connection->strand_,
               [c = connection, id = id, code, pieces = std::move(pieces)]() mutable {
                   c->readers_.erase(id);
                   std::uint64_t unread = 0;
                   while (auto piece = pieces.try_recv()) unread += piece->bytes.size();
                   c->quic_->consume(id, unread);
                   c->quic_->stop_reading(id, code);
                   c->flush();
               });
}

}  // namespace corvane::link
