// SFTP v3 client inside the connection's I/O thread.
#include "otl/ssh/sftp.hpp"

#include <sys/stat.h>

#include <deque>
#include <map>

#include "core.hpp"
#include "otl/ssh/connection.hpp"
#include "otl/ssh/sftp_wire.hpp"

namespace otl::ssh {

using detail::ChannelCore;
using detail::Core;
using detail::Promise;

using namespace sftp_wire;
using wire::put_string;
using wire::put_u32;
using wire::put_u64;

// These three predicates answer false when the server sent no permissions, so false means "not
// known to be", and a caller that must tell the types apart has to check `permissions` first.
bool SftpAttributes::is_directory() const { return permissions && S_ISDIR(*permissions); }
bool SftpAttributes::is_regular() const { return permissions && S_ISREG(*permissions); }
bool SftpAttributes::is_symlink() const { return permissions && S_ISLNK(*permissions); }

namespace detail {

using SftpReply = sftp_wire::Reply;

// The request table that the session, its readers, writers and pipes share. A request goes out
// through send or send_framed, which files its callback under a fresh id; on_data finds the
// callback again by the id in the reply, and fail_all answers whatever is left when the channel
// ends. The map and the callbacks belong to the I/O thread; `version` and `open` are atomics
// because the session's accessors read them directly, without a hop to that thread.
struct SftpCore {
  std::shared_ptr<Core> core;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<ChannelCore> ch;
  sftp_wire::ReplyFramer framer;  // [loop]
  std::uint32_t next_id = 1;
  std::map<std::uint32_t, std::function<void(Expected<SftpReply>)>> pending;  // [loop]
  std::function<void(Expected<SftpReply>)> on_version;                      // [loop]
  std::atomic<std::uint32_t> version{0};
  std::atomic<bool> open{true};
  // What a request gets when it is sent after the end. fail_all replaces this default with the
  // actual cause, so late senders see the same error as the requests that were pending then.
  Error dead_error = make_error(ErrorKind::closed, "SFTP channel closed");

  // [loop] Sends one request; the callback gets the reply (or the channel's end).
  std::uint32_t send(std::uint8_t type, std::string_view body, std::function<void(Expected<SftpReply>)> cb) {
    std::string pkt;
    pkt.reserve(kFrameRoom + body.size());
    // Leaves nine placeholder bytes in front of the body, which send_framed overwrites with the
    // header once it knows the id.
    pkt.resize(kFrameRoom);
    pkt.append(body);
    return send_framed(type, std::move(pkt), std::move(cb));
  }

  // [loop] The same for a packet the caller built behind kFrameRoom free bytes (length, type
  // and id go there), so that a large body is never copied again on its way out.
  static constexpr std::size_t kFrameRoom = 9;
  std::uint32_t send_framed(std::uint8_t type, std::string&& pkt, std::function<void(Expected<SftpReply>)> cb) {
    // On a dead channel the callback runs right here, before the function returns. Callers that
    // count unanswered requests must therefore raise the count before sending, or the callback
    // would lower it first.
    if (!open.load() || !ch->open.load()) {
      cb(dead_error);
      return 0;
    }
    std::uint32_t id = next_id++;
    // Id 0 is skipped on wrap-around because a return value of 0 tells the caller that nothing was
    // sent and the callback has already run.
    if (next_id == 0) next_id = 1;
    std::string head;
    // The length field doesn't count its own four bytes. A body of 10 bytes makes a packet of 19
    // with the frame room, and the length written is 15: one for the type, four for the id, ten
    // for the body.
    put_u32(head, static_cast<std::uint32_t>(pkt.size() - 4));
    head.push_back(static_cast<char>(type));
    put_u32(head, id);
    pkt.replace(0, kFrameRoom, head);
    core->channel_write(*ch, std::move(pkt));
    pending.emplace(id, std::move(cb));
    return id;
  }

  // [loop] Takes channel bytes in whatever pieces they arrive; the framer calls the lambda for
  // each complete reply. Replies may come in any order, as they are matched by id alone.
  void on_data(const char* data, std::size_t n) {
    auto fed = framer.feed(std::string_view(data, n), [this](std::uint8_t type, std::uint32_t id, SftpReply r) {
      if (type == FXP_VERSION) {
        // VERSION is told apart by its type and not by id, since the INIT it answers carries none
        // and is never in `pending`. The slot is emptied explicitly, because a moved-from
        // std::function isn't guaranteed to be empty.
        if (auto cb = std::move(on_version)) cb(std::move(r));
        on_version = nullptr;
        return;
      }
      auto it = pending.find(id);
      if (it == pending.end()) return;  // a cancelled request's reply
      // The callback is taken out and its entry erased before it runs, because it may send further
      // requests and so change the map while it is running.
      auto cb = std::move(it->second);
      pending.erase(it);
      cb(std::move(r));
    });
    // Once the framing is broken no later packet boundary can be found, so a framer error ends the
    // whole session and not just one request.
    if (!fed) fail_all(std::move(fed).error());
  }

  // [loop] Ends the session once: the exchange lets the first caller through and makes each later
  // call a no-op, so the first cause is the one kept.
  void fail_all(Error e) {
    if (!open.exchange(false)) return;
    dead_error = e;
    // The map is emptied before the callbacks run, since they may send or cancel. With `open`
    // already false, a send from a callback is refused at once with `dead_error` and adds nothing
    // to the list being walked.
    auto list = std::move(pending);
    pending.clear();
    for (auto& [id, cb] : list) cb(e);
    if (auto cb = std::move(on_version)) cb(e);
    on_version = nullptr;
    if (ch->ch) core->release_channel(ch, true);
  }
};

// Reads a handle ahead of its consumer. fill sends READs up to the pipeline's limits, on_reply
// files each answer in its segment, and deliver hands finished segments to the one waiter in file
// order, however the answers were ordered. Everything here runs on the I/O thread.
struct SftpReadStream {
  std::shared_ptr<SftpCore> s;
  std::string handle;
  std::uint64_t next_offset = 0;
  // Absolute offset at which to stop, not a length; without it the stream runs until the server
  // reports the end.
  std::optional<std::uint64_t> end;
  SftpPipeline pipe;
  struct Segment {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    enum class State { pending, done, eof, error } state = State::pending;
    std::string data;
    Error error;
  };
  // Kept in file order, one entry for each READ whose bytes haven't been handed over. An entry
  // leaves only from the front or when the whole stream is cleared.
  std::deque<std::shared_ptr<Segment>> segments;
  // `eof_reached` stops new READs, while data in front of the end may still wait to be handed
  // over; `finished` means the consumer's end or error has been decided and nothing more is
  // delivered.
  bool eof_reached = false;
  bool finished = false;
  std::uint32_t outstanding = 0;  // requests sent and not answered
  std::size_t run_most = 0;   // the waiter's bound for a run of pieces
  std::size_t run_least = 0;  // the bytes a run waits for while more can come
  Promise<std::optional<std::vector<std::string>>> waiter;

  // Sends one READ for `seg` and places it before `where`. The segment is in the queue before the
  // send, because a dead channel answers inside send and on_reply then needs to find it.
  void issue(std::shared_ptr<Segment> seg, std::deque<std::shared_ptr<Segment>>::iterator where) {
    std::string body;
    put_string(body, handle);
    put_u64(body, seg->offset);
    put_u32(body, seg->length);
    segments.insert(where, seg);
    // The callback holds the segment weakly, so a reply to a segment that was cleared meanwhile is
    // dropped, though it still lowers `outstanding`. The raw `self` is used only while `o` keeps
    // the stream alive.
    std::weak_ptr<Segment> wseg = seg;
    auto self = this;
    ++outstanding;
    s->send(FXP_READ, body, [self, wseg, owner = owner_ref](Expected<SftpReply> r) {
      auto o = owner.lock();
      if (!o) return;
      --self->outstanding;
      auto seg = wseg.lock();
      if (!seg) return;
      self->on_reply(seg, std::move(r));
    });
  }

  // Two limits apply: unanswered requests stay below `in_flight`, and segments held, answered or
  // not, below `in_flight + ahead`. With 4 and 2, a consumer that stops reading leaves at most 6
  // segments queued by this loop; without the second limit a slow consumer would let the whole
  // file pile up in memory.
  void fill() {
    while (!finished && !eof_reached && outstanding < pipe.in_flight &&
           segments.size() < std::size_t(pipe.in_flight) + pipe.ahead && (!end || next_offset < *end)) {
      std::uint64_t len = pipe.chunk;
      // The last request is cut at `end`: with a chunk of 100, an end of 250 and next_offset at
      // 200, it asks for 50.
      if (end) len = std::min<std::uint64_t>(len, *end - next_offset);
      auto seg = std::make_shared<Segment>();
      seg->offset = next_offset;
      seg->length = static_cast<std::uint32_t>(len);
      next_offset += len;
      issue(seg, segments.end());
    }
  }

  // Settles one segment and then tries to deliver. An error or EOF is only noted in the segment
  // here, so that data lying in front of it still reaches the consumer first.
  void on_reply(const std::shared_ptr<Segment>& seg, Expected<SftpReply> r) {
    auto data = r ? decode_data_reply(std::move(*r)) : Expected<std::optional<std::string>>(std::move(r).error());
    if (!data) {
      seg->state = Segment::State::error;
      seg->error = std::move(data).error();
    } else if (!*data || (*data)->empty()) {
      seg->state = Segment::State::eof;
      eof_reached = true;
    } else {
      seg->data = std::move(**data);
      seg->state = Segment::State::done;
      if (seg->data.size() < seg->length) {
        // A short read: ask for the rest right after this piece.
        auto rest = std::make_shared<Segment>();
        // For a request of 1000 bytes at offset 0 that brought 600, the rest is 400 bytes at
        // offset 600, and this segment's length shrinks to 600. Going in directly behind it keeps
        // the queue in file order. This request goes out regardless of fill's limits, because the
        // hole has to be closed before anything behind it can be delivered.
        rest->offset = seg->offset + seg->data.size();
        rest->length = static_cast<std::uint32_t>(seg->length - seg->data.size());
        seg->length = static_cast<std::uint32_t>(seg->data.size());
        auto it = std::find(segments.begin(), segments.end(), seg);
        if (it != segments.end()) issue(rest, std::next(it));
      }
    }
    deliver();
  }

  // Whether the front of the stream is a run to hand over: an answer other than data at once;
  // pieces of data once they come to `run_least` bytes or nothing more can join them yet.
  bool run_ready() const {
    // Walks from the front and adds up sizes. With run_least 300 and run_most 500, pieces of 200
    // and 200 are ready at 400; 200 followed by a pending piece waits; 200 followed by 400 is
    // ready with the 200 alone, as 600 would exceed the bound. A first piece larger than run_most
    // still counts as ready, or it could never leave.
    std::size_t bytes = 0;
    for (const auto& seg : segments) {
      if (seg->state == Segment::State::pending) return bytes > 0 && bytes >= run_least;
      // Reached behind data, this releases that data now, since nothing can join it across an EOF
      // or an error.
      if (seg->state != Segment::State::done) return true;
      if (bytes > 0 && bytes + seg->data.size() > run_most) return true;
      bytes += seg->data.size();
      if (bytes >= run_least) return true;
    }
    // Everything queued has arrived and still falls short of run_least. Waiting could go on
    // forever when the pipeline's limits keep fill from asking for more, so the run goes out as it
    // is.
    return true;
  }

  // Gives the waiter at most one result: a run of pieces, the end as an empty optional, or an
  // error. In each branch the waiter slot is emptied before set is called, so that a read started
  // from there finds it free.
  void deliver() {
    fill();
    if (waiter.valid() && !waiter.done()) {
      if (finished) {
        auto w = waiter;
        waiter = {};
        w.set(std::optional<std::vector<std::string>>{});
      } else if (segments.empty()) {
        // Nothing is queued and nothing more will be asked for. A reader opened with length 0
        // comes here on its first read, as its next_offset equals `end` from the start.
        if (eof_reached || (end && next_offset >= *end)) {
          finished = true;
          auto w = waiter;
          waiter = {};
          w.set(std::optional<std::vector<std::string>>{});
        }
      } else if (!run_ready()) {
        // Too little has arrived yet, and more is on its way.
      } else {
        auto seg = segments.front();
        if (seg->state != Segment::State::pending) {
          segments.pop_front();
          auto w = waiter;
          waiter = {};
          if (seg->state == Segment::State::done) {
            // The pieces that have arrived behind the first go with it, as they are: whoever
            // writes them takes them in one call, and the I/O thread copies nothing.
            std::vector<std::string> run;
            std::size_t bytes = seg->data.size();
            run.push_back(std::move(seg->data));
            // The first piece goes out whatever its size; further ones join only while the total
            // stays within run_most. With run_most 0 the result is exactly one piece, because done
            // segments are never empty.
            while (!segments.empty() && segments.front()->state == Segment::State::done &&
                   bytes + segments.front()->data.size() <= run_most) {
              bytes += segments.front()->data.size();
              run.push_back(std::move(segments.front()->data));
              segments.pop_front();
            }
            w.set(std::optional<std::vector<std::string>>(std::move(run)));
          } else if (seg->state == Segment::State::eof) {
            finished = true;
            // Segments behind the end were asked for past the file's last byte, so they are
            // discarded; their replies find the weak pointers expired.
            segments.clear();
            w.set(std::optional<std::vector<std::string>>{});
          } else {
            // The error is reported once. As the stream is now finished, a later read gets the
            // plain end, so the caller has to treat the first error as final.
            finished = true;
            segments.clear();
            w.set(seg->error);
          }
        }
      }
    }
    // Handing pieces over made room in the queue, so the next READs are sent now and don't wait
    // for the next reply.
    fill();
  }

  // Must be set right after construction: the reply callbacks lock it, and with an empty one they
  // would drop every answer and leave `outstanding` raised.
  std::weak_ptr<SftpReadStream> owner_ref;
};

// Writes a stream of bytes to a handle without waiting for each answer. pump cuts the buffer into
// chunks, send_chunk sends them at rising offsets, and wake releases a writer once there is room
// and a finisher once every answer is in. It runs on the I/O thread.
struct SftpWriteStream {
  std::shared_ptr<SftpCore> s;
  std::string handle;
  std::uint64_t offset = 0;
  SftpPipeline pipe;
  std::string buffer;
  std::uint32_t outstanding = 0;
  // The first refused or failed WRITE. It is never cleared, so each later write and finish reports
  // it.
  std::optional<Error> first_error;
  std::optional<Error> close_error;
  Promise<void> space_waiter;
  Promise<void> finish_waiter;
  std::weak_ptr<SftpWriteStream> owner_ref;

  // Builds the packet directly behind the frame room, so that the data is copied once from the
  // buffer. The 20 spare bytes cover the 16 of the two string lengths and the offset.
  void send_chunk(std::string_view data) {
    std::string pkt(SftpCore::kFrameRoom, '\0');
    pkt.reserve(SftpCore::kFrameRoom + handle.size() + data.size() + 20);
    put_string(pkt, handle);
    put_u64(pkt, offset);
    put_string(pkt, data);
    // The offset moves on when the WRITE is sent, not when it is answered; that lets the next
    // chunk follow at once.
    offset += data.size();
    ++outstanding;
    s->send_framed(FXP_WRITE, std::move(pkt), [owner = owner_ref](Expected<SftpReply> r) {
      auto self = owner.lock();
      if (!self) return;
      --self->outstanding;
      if (!r) {
        if (!self->first_error) self->first_error = std::move(r).error();
      } else if (auto st = decode_status(*r); !st) {
        if (!self->first_error) self->first_error = st.error();
      }
      self->wake();
    });
  }

  // Sends whole chunks, and with `flush_all` the short tail too. For a chunk of 100 and 250 bytes
  // buffered, pump(false) sends two WRITEs and keeps 50 bytes, which pump(true) then sends. The
  // in-flight limit isn't checked here: one large write goes out whole, and the caller waits
  // afterwards.
  void pump(bool flush_all) {
    std::size_t pos = 0;
    while (buffer.size() - pos >= pipe.chunk || (flush_all && pos < buffer.size())) {
      std::size_t n = std::min<std::size_t>(pipe.chunk, buffer.size() - pos);
      send_chunk(std::string_view(buffer).substr(pos, n));
      pos += n;
    }
    // Erased once after the loop, so the remaining tail moves only a single time.
    buffer.erase(0, pos);
  }

  // Called after each answer and after each new waiter is set, since the condition may already
  // hold then and no further answer might come.
  void wake() {
    if (space_waiter.valid() && !space_waiter.done() && (first_error || outstanding < pipe.in_flight)) {
      auto w = space_waiter;
      space_waiter = {};
      if (first_error) {
        w.set(*first_error);
      } else {
        w.set({});
      }
    }
    // Unlike a waiting write, a finish isn't released early by an error: it waits until all
    // answers are in, so no request is still open when it returns. A WRITE's error goes ahead of
    // the CLOSE's.
    if (finish_waiter.valid() && !finish_waiter.done() && outstanding == 0) {
      auto w = finish_waiter;
      finish_waiter = {};
      if (first_error) {
        w.set(*first_error);
      } else if (close_error) {
        w.set(*close_error);
      } else {
        w.set({});
      }
    }
  }
};

// Writes many small pieces, each with its own OPEN, WRITEs and CLOSE, overlapping on one channel.
// start reports a piece as soon as its requests are sent; the answers to them are only counted,
// and drain collects the outcome of all pieces together.
struct SftpPieceStream {
  std::shared_ptr<SftpCore> s;
  SftpPipeline pipe;
  std::uint32_t outstanding = 0;  // unanswered requests of every piece, OPENs included
  // Kept for good once set: pieces opened later write nothing, and each drain reports it. A
  // refused OPEN isn't stored here, but goes to that piece's own caller.
  std::optional<Error> failure;   // the first refused WRITE or CLOSE
  Promise<void> drain_waiter;
  std::weak_ptr<SftpPieceStream> owner_ref;

  void wake() {
    if (drain_waiter.valid() && !drain_waiter.done() && outstanding == 0) {
      auto w = drain_waiter;
      drain_waiter = {};
      if (failure) {
        w.set(*failure);
      } else {
        w.set({});
      }
    }
  }

  // The answer of a WRITE or CLOSE only counts: a refusal is kept as the stream's failure.
  std::function<void(Expected<SftpReply>)> counted_answer() {
    return [owner = owner_ref](Expected<SftpReply> r) {
      auto self = owner.lock();
      if (!self) return;
      --self->outstanding;
      auto st = r ? decode_status(*r) : Expected<void>(std::move(r).error());
      if (!st && !self->failure) self->failure = st.error();
      self->wake();
    };
  }
  void send_counted(std::uint8_t type, std::string_view body) {
    // Counted before the send, because on a dead channel the callback runs inside it.
    ++outstanding;
    s->send(type, body, counted_answer());
  }

  void send_close(const std::string& handle) {
    std::string body;
    put_string(body, handle);
    send_counted(FXP_CLOSE, body);
  }

  // [loop] The piece's OPEN; its WRITEs and CLOSE are sent from the OPEN's answer.
  void start(std::string_view path, std::uint32_t flags, std::uint64_t offset, std::shared_ptr<std::string> data,
             Promise<SftpPieceStart> p) {
    std::string body;
    put_string(body, path);
    put_u32(body, flags);
    put_attrs(body, SftpAttributes{});
    ++outstanding;
    // Held by the answer, so that an opened handle is always closed again.
    auto self = owner_ref.lock();
    s->send(FXP_OPEN, body, [self, offset, data, p](Expected<SftpReply> r) mutable {
      --self->outstanding;
      auto handle = r ? decode_handle_reply(*r) : Expected<SftpHandle>(std::move(r).error());
      SftpPieceStart out;
      if (!handle) {
        out.open_error = std::move(handle).error();
      } else if (self->failure) {
        // Some earlier piece has failed, so this one is not written, but its handle is open by now
        // and still has to be closed.
        out.write_error = *self->failure;
        self->send_close(handle->value);
      } else {
        // WRITEs and CLOSE leave back to back without waiting for answers, with the CLOSE last so
        // that the handle is still valid for the WRITEs before it.
        self->write_all(handle->value, offset, *data);
        self->send_close(handle->value);
      }
      // The bytes have been copied into packets, so the shared string is released before the
      // caller is answered.
      data.reset();
      // Success here means that the file was opened and its requests were sent. Whether the server
      // took the data shows only in drain.
      p.set(std::move(out));
      self->wake();
    });
  }

  // Empty data sends no WRITE at all, leaving just OPEN and CLOSE. With a chunk of 100, 250 bytes
  // at offset 1000 go out as 100 at 1000, 100 at 1100 and 50 at 1200.
  void write_all(const std::string& handle, std::uint64_t offset, std::string_view data) {
    for (std::size_t pos = 0; pos < data.size();) {
      const std::size_t n = std::min<std::size_t>(pipe.chunk, data.size() - pos);
      std::string pkt(SftpCore::kFrameRoom, '\0');
      pkt.reserve(SftpCore::kFrameRoom + handle.size() + n + 20);
      put_string(pkt, handle);
      put_u64(pkt, offset + pos);
      put_string(pkt, data.substr(pos, n));
      ++outstanding;
      s->send_framed(FXP_WRITE, std::move(pkt), counted_answer());
      pos += n;
    }
  }
};

// Sends removals one after another without waiting and keeps count of the answers. The plain
// counters belong to the I/O thread; the atomics repeat what the pipe's owner reads from its own
// thread.
struct SftpChangeStream {
  std::shared_ptr<SftpCore> s;
  std::uint64_t sent = 0;       // [loop]
  std::uint64_t answered = 0;   // [loop]
  std::atomic<std::uint64_t> answered_total{0};
  std::atomic<bool> any_refused{false};
  std::atomic<std::uint64_t> succeeded{0};
  std::optional<SftpRefusal> refusal;  // the first in the order sent [loop]
  std::uint64_t refusal_seq = 0;
  std::uint32_t waiting_for = 0;
  Promise<std::optional<SftpRefusal>> waiter;
  std::weak_ptr<SftpChangeStream> owner_ref;

  // With waiting_for 0 the waiter is released when no answer is missing. With a larger value there
  // must be strictly fewer missing: for 4, it still waits at 4 and is released at 3, so there is
  // room for at least one more request.
  void wake() {
    if (!waiter.valid() || waiter.done() || sent - answered > waiting_for) return;
    if (waiting_for > 0 && sent - answered == waiting_for) return;
    auto w = waiter;
    waiter = {};
    w.set(refusal);
  }

  // [loop]
  void send(std::uint8_t type, std::string path) {
    // Numbers the requests in the order sent, so that refusals can be compared by it although
    // their answers may arrive in another order.
    const std::uint64_t seq = sent++;
    std::string body;
    put_string(body, path);
    s->send(type, body, [owner = owner_ref, type, seq, path = std::move(path)](Expected<SftpReply> r) mutable {
      auto self = owner.lock();
      if (!self) return;
      ++self->answered;
      auto st = r ? decode_status(*r) : Expected<void>(std::move(r).error());
      if (st) {
        // An answer counts as a success only if the status says so; a channel that ended counts as
        // a refusal of every request still open, as the error takes the same path.
        self->succeeded.fetch_add(1, std::memory_order_relaxed);
      } else if (!self->refusal || seq < self->refusal_seq) {
        // If request 5 is refused first and request 3 afterwards, 3 replaces 5. The stored refusal
        // is thus the earliest one sent among the answers so far, and may still change until all
        // are in.
        self->refusal = SftpRefusal{type == FXP_RMDIR, std::move(path), std::move(st).error()};
        self->refusal_seq = seq;
        self->any_refused.store(true, std::memory_order_release);
      }
      // Stored last and with release order, so a thread that reads this count with acquire also
      // sees the success and refusal updates of the answers it covers.
      self->answered_total.store(self->answered, std::memory_order_release);
      self->wake();
    });
  }
};

}  // namespace detail

using detail::SftpCore;
using detail::SftpReadStream;
using detail::SftpReply;
using detail::SftpChangeStream;
using detail::SftpPieceStream;
using detail::SftpWriteStream;

namespace {

// Sends one request and completes with its raw reply. The send itself happens on the I/O thread
// inside call, as `pending` may be touched only there.
asio::awaitable<Expected<SftpReply>> request(std::shared_ptr<SftpCore> s, std::uint8_t type, std::string body) {
  auto core = s->core;
  return core->call<SftpReply>([s, type, body = std::move(body)](Promise<SftpReply> p) {
    std::uint32_t id = s->send(type, body, [p](Expected<SftpReply> r) { p.set(std::move(r)); });
    // With id 0 the callback has already run and there is nothing to cancel. Otherwise cancelling
    // only forgets the callback: the packet is already handed to the channel, so the server may
    // still carry out the request, and its reply is ignored.
    if (id != 0) {
      std::weak_ptr<SftpCore> w = s;
      p.on_cancel([w, id] {
        if (auto c = w.lock()) c->pending.erase(id);
      });
    }
  });
}

// This and the helpers below pass on a channel failure as it is, and otherwise let the decoder
// turn the reply into a result or the server's refusal.
asio::awaitable<Expected<void>> status_request(std::shared_ptr<SftpCore> s, std::uint8_t type, std::string body) {
  auto r = co_await request(std::move(s), type, std::move(body));
  if (!r) co_return std::move(r).error();
  co_return decode_status(*r);
}

asio::awaitable<Expected<SftpAttributes>> attrs_request(std::shared_ptr<SftpCore> s, std::uint8_t type, std::string body) {
  auto r = co_await request(std::move(s), type, std::move(body));
  if (!r) co_return std::move(r).error();
  co_return decode_attrs_reply(*r);
}

asio::awaitable<Expected<SftpHandle>> handle_request(std::shared_ptr<SftpCore> s, std::uint8_t type, std::string body) {
  auto r = co_await request(std::move(s), type, std::move(body));
  if (!r) co_return std::move(r).error();
  co_return decode_handle_reply(*r);
}

// NAME replies: entries, or nothing for an EOF status.
asio::awaitable<Expected<std::optional<std::vector<SftpEntry>>>> name_request(std::shared_ptr<SftpCore> s,
                                                                              std::uint8_t type, std::string body) {
  auto r = co_await request(std::move(s), type, std::move(body));
  if (!r) co_return std::move(r).error();
  co_return decode_name_reply(*r);
}

// For requests that are answered with a list of names but mean only one, REALPATH and READLINK. An
// EOF status or an empty list is no valid answer to them, so it becomes a protocol error.
asio::awaitable<Expected<std::string>> single_name(std::shared_ptr<SftpCore> s, std::uint8_t type, std::string body) {
  auto r = co_await name_request(std::move(s), type, std::move(body));
  if (!r) co_return std::move(r).error();
  if (!*r || (*r)->empty()) co_return protocol_error("empty name reply");
  co_return std::move((**r)[0].filename);
}

// Body of a request with a single string argument. Handles use it as well, since on the wire they
// are strings like paths.
std::string path_body(std::string_view path) {
  std::string b;
  put_string(b, path);
  return b;
}

}  // namespace

namespace {

// Hooks a fresh SftpCore up to a channel whose subsystem is already running, then exchanges INIT
// and VERSION. No other request may be sent before VERSION has come, so the session object is
// created only at the end.
asio::awaitable<Expected<std::shared_ptr<SftpSession>>> start_session(std::shared_ptr<Channel> channel) {
  auto core = channel->core();
  auto s = std::make_shared<SftpCore>();
  s->core = core;
  s->ch = channel->state();
  s->channel = channel;
  auto fn = [s](Promise<SftpReply> p) {
    auto& c = *s->ch;
    // The channel may have ended before this ran on the I/O thread. on_end is not yet set at this
    // point, so without the check nothing would complete the promise.
    if (!c.ch || !c.open.load()) {
      p.set(make_error(ErrorKind::closed, "SFTP channel closed"));
      return;
    }
    // The hooks stored in the channel hold the SftpCore weakly. It owns the channel state itself,
    // so strong references would form a cycle and neither would ever be freed.
    std::weak_ptr<SftpCore> weak = s;
    c.on_end = [weak] {
      if (auto s = weak.lock()) s->fail_all(make_error(ErrorKind::closed, "SFTP channel closed"));
    };
    // Set, together with the consumer, before INIT is written, so that the reply can't arrive
    // without anyone to take it.
    s->on_version = [p](Expected<SftpReply> r) { p.set(std::move(r)); };
    s->core->attach_consumer(
        c,
        [weak](const char* d, std::size_t n, bool is_stderr) {
          // Only standard output carries the protocol; bytes from stderr in between would break
          // the framing.
          if (is_stderr) return;
          if (auto s = weak.lock()) s->on_data(d, n);
        },
        [] { return std::size_t(-1); });
    std::string pkt;
    // INIT has no request id, so it is built by hand and not by send_framed. Its length of 5 is
    // one byte of type and four of version, and the version offered is 3.
    put_u32(pkt, 5);
    pkt.push_back(static_cast<char>(FXP_INIT));
    put_u32(pkt, 3);
    s->core->channel_write(c, pkt);
  };
  auto r = co_await core->call<SftpReply>(std::move(fn));
  if (!r) co_return std::move(r).error();
  auto version = decode_version(r->body);
  if (!version) co_return std::move(version).error();
  s->version = *version;
  co_return std::make_shared<SftpSession>(s);
}

// One READ and its answer, with an empty optional at the end of the file. A short answer is
// returned as it came; only SftpReader asks for the rest.
asio::awaitable<Expected<std::optional<std::string>>> read_at(std::shared_ptr<SftpCore> s, std::string handle,
                                                              std::uint64_t offset, std::uint32_t length) {
  std::string b;
  put_string(b, handle);
  put_u64(b, offset);
  put_u32(b, length);
  auto r = co_await request(std::move(s), FXP_READ, std::move(b));
  if (!r) co_return std::move(r).error();
  co_return decode_data_reply(*r);
}

}  // namespace

// The public operations are plain functions handing their arguments to coroutines: g++ 12
// miscompiles class-type temporaries passed straight into a coroutine from a co_await.
asio::awaitable<Expected<std::shared_ptr<SftpSession>>> SftpSession::start(std::shared_ptr<Channel> channel) {
  return start_session(std::move(channel));
}

SftpSession::~SftpSession() { close_now(); }

// Only posts the end to the I/O thread, so it returns before the requests have been failed. The
// lambda's own reference keeps the SftpCore alive until then, also when this is called from the
// destructor. Readers and writers may outlive the session, but their requests fail from then on.
void SftpSession::close_now() {
  auto s = core_;
  s->core->post([s] { s->fail_all(make_error(ErrorKind::closed, "SFTP session closed")); });
}

std::uint32_t SftpSession::server_version() const { return core_->version.load(); }
// Both flags are needed: the SFTP layer can fail on bad framing while the channel still counts as
// open, and the channel can close before fail_all has run.
bool SftpSession::is_open() const { return core_->open.load() && core_->ch->open.load(); }

asio::awaitable<Expected<SftpHandle>> SftpSession::open(std::string path, std::uint32_t flags, SftpAttributes attrs) {
  std::string b;
  put_string(b, path);
  put_u32(b, flags);
  put_attrs(b, attrs);
  return handle_request(core_, FXP_OPEN, std::move(b));
}

asio::awaitable<Expected<SftpHandle>> SftpSession::open(std::string path, std::uint32_t flags) {
  return open(std::move(path), flags, SftpAttributes{});
}

asio::awaitable<Expected<void>> SftpSession::mkdir(std::string path) { return mkdir(std::move(path), SftpAttributes{}); }

asio::awaitable<Expected<void>> SftpSession::close(SftpHandle handle) {
  return status_request(core_, FXP_CLOSE, path_body(handle.value));
}

asio::awaitable<Expected<std::optional<std::string>>> SftpSession::read(const SftpHandle& handle, std::uint64_t offset,
                                                                        std::uint32_t length) {
  return read_at(core_, handle.value, offset, length);
}

// The whole string goes into a single WRITE, so the caller must keep it within the packet size the
// server accepts. Larger data belongs in open_writer, which splits it.
asio::awaitable<Expected<void>> SftpSession::write(const SftpHandle& handle, std::uint64_t offset, std::string data) {
  std::string b;
  put_string(b, handle.value);
  put_u64(b, offset);
  put_string(b, data);
  return status_request(core_, FXP_WRITE, std::move(b));
}

asio::awaitable<Expected<SftpAttributes>> SftpSession::stat(std::string path) {
  return attrs_request(core_, FXP_STAT, path_body(path));
}
asio::awaitable<Expected<SftpAttributes>> SftpSession::lstat(std::string path) {
  return attrs_request(core_, FXP_LSTAT, path_body(path));
}
asio::awaitable<Expected<SftpAttributes>> SftpSession::fstat(const SftpHandle& handle) {
  return attrs_request(core_, FXP_FSTAT, path_body(handle.value));
}

asio::awaitable<Expected<void>> SftpSession::setstat(std::string path, SftpAttributes attrs) {
  std::string b;
  put_string(b, path);
  put_attrs(b, attrs);
  return status_request(core_, FXP_SETSTAT, std::move(b));
}

asio::awaitable<Expected<void>> SftpSession::fsetstat(const SftpHandle& handle, SftpAttributes attrs) {
  std::string b;
  put_string(b, handle.value);
  put_attrs(b, attrs);
  return status_request(core_, FXP_FSETSTAT, std::move(b));
}

asio::awaitable<Expected<std::string>> SftpSession::realpath(std::string path) {
  return single_name(core_, FXP_REALPATH, path_body(path));
}

asio::awaitable<Expected<SftpHandle>> SftpSession::opendir(std::string path) {
  return handle_request(core_, FXP_OPENDIR, path_body(path));
}

asio::awaitable<Expected<std::optional<std::vector<SftpEntry>>>> SftpSession::readdir(const SftpHandle& handle) {
  return name_request(core_, FXP_READDIR, path_body(handle.value));
}

namespace {

// Takes the session by reference, so the session must live until the coroutine ends. The entries
// come unsorted and unfiltered, just as the server sent them.
asio::awaitable<Expected<std::vector<SftpEntry>>> list_all(SftpSession& self, std::string path) {
  auto h = co_await self.opendir(std::move(path));
  if (!h) co_return std::move(h).error();
  std::vector<SftpEntry> all;
  while (true) {
    auto batch = co_await self.readdir(*h);
    if (!batch) {
      (void)co_await self.close(*h);
      // The handle is closed first, with the result ignored, so that the READDIR's error is the
      // one reported.
      co_return std::move(batch).error();
    }
    if (!*batch) break;
    for (auto& e : **batch) all.push_back(std::move(e));
  }
  auto c = co_await self.close(*h);
  // A refused CLOSE discards the collected entries and makes the whole listing fail.
  if (!c) co_return c.error();
  co_return all;
}

}  // namespace

asio::awaitable<Expected<std::vector<SftpEntry>>> SftpSession::list_directory(std::string path) {
  return list_all(*this, std::move(path));
}

asio::awaitable<Expected<void>> SftpSession::mkdir(std::string path, SftpAttributes attrs) {
  std::string b;
  put_string(b, path);
  put_attrs(b, attrs);
  return status_request(core_, FXP_MKDIR, std::move(b));
}

asio::awaitable<Expected<void>> SftpSession::rmdir(std::string path) {
  return status_request(core_, FXP_RMDIR, path_body(path));
}

asio::awaitable<Expected<void>> SftpSession::remove(std::string path) {
  return status_request(core_, FXP_REMOVE, path_body(path));
}

asio::awaitable<Expected<void>> SftpSession::rename(std::string from, std::string to) {
  std::string b;
  put_string(b, from);
  put_string(b, to);
  return status_request(core_, FXP_RENAME, std::move(b));
}

asio::awaitable<Expected<std::string>> SftpSession::readlink(std::string path) {
  return single_name(core_, FXP_READLINK, path_body(path));
}

asio::awaitable<Expected<void>> SftpSession::symlink(std::string target, std::string link_path) {
  // OpenSSH's server takes the target first and the link second (the reverse of the draft).
  std::string b;
  put_string(b, target);
  put_string(b, link_path);
  return status_request(core_, FXP_SYMLINK, std::move(b));
}

// Sends nothing yet: the first READs go out with the first next_run. The handle stays the
// caller's, and the reader doesn't close it.
std::shared_ptr<SftpReader> SftpSession::open_reader(const SftpHandle& handle, std::uint64_t offset,
                                                     std::optional<std::uint64_t> length, SftpPipeline pipeline) {
  auto st = std::make_shared<SftpReadStream>();
  st->s = core_;
  st->handle = handle.value;
  st->next_offset = offset;
  // Turns the length into an absolute end: offset 1000 with length 500 stops at 1500.
  if (length) st->end = offset + *length;
  st->pipe = pipeline;
  if (st->pipe.chunk == 0) st->pipe.chunk = 255 * 1024;
  // With a limit of 0, fill would never send a request and the first read would wait forever.
  if (st->pipe.in_flight == 0) st->pipe.in_flight = 1;
  st->owner_ref = st;
  return std::make_shared<SftpReader>(st);
}

// The same set-up for writing. Here an in-flight limit of 0 would keep every write waiting, as the
// count of unanswered requests can't fall below 0.
std::shared_ptr<SftpWriter> SftpSession::open_writer(const SftpHandle& handle, std::uint64_t offset, SftpPipeline pipeline) {
  auto st = std::make_shared<SftpWriteStream>();
  st->s = core_;
  st->handle = handle.value;
  st->offset = offset;
  st->pipe = pipeline;
  if (st->pipe.chunk == 0) st->pipe.chunk = 255 * 1024;
  if (st->pipe.in_flight == 0) st->pipe.in_flight = 1;
  st->owner_ref = st;
  return std::make_shared<SftpWriter>(st);
}

SftpReader::~SftpReader() {
  // Outstanding replies are dropped when they arrive; the stream goes with its last owner.
  auto s = s_;
  // The segments belong to the I/O thread, so they are cleared there. `finished` keeps replies
  // still to come from starting new READs.
  s->s->core->post([s] { s->finished = true; s->segments.clear(); });
}

asio::awaitable<Expected<std::optional<std::string>>> SftpReader::next() {
  // A bound and a minimum of 0 make deliver return a single piece as soon as the front one has
  // arrived, so element 0 is the entire run.
  auto run = co_await next_run(0);
  if (!run) co_return std::move(run).error();
  if (!*run) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move((**run)[0]));
}

asio::awaitable<Expected<std::optional<std::vector<std::string>>>> SftpReader::next_run(std::size_t most,
                                                                                      std::size_t least) {
  auto st = s_;
  return st->s->core->call<std::optional<std::vector<std::string>>>(
      [st, most, least](Promise<std::optional<std::vector<std::string>>> p) {
        // There is one waiter slot, so a second concurrent read is refused. The check comes before
        // run_most and run_least are set, which would otherwise change the terms of the read
        // already waiting.
        if (st->waiter.valid() && !st->waiter.done()) {
          p.set(make_error(ErrorKind::failed, "another read of this stream is outstanding"));
          return;
        }
        st->run_most = most;
        st->run_least = least;
        st->waiter = p;
        // A cancelled read only gives up its place; pieces that haven't been handed over stay
        // queued for the next call.
        p.on_cancel([st] { st->waiter = {}; });
        st->deliver();
      });
}

// Nothing is flushed here: a tail shorter than a chunk is sent only by finish or finish_and_close,
// so one of them has to be called for the last bytes to be written.
SftpWriter::~SftpWriter() = default;

// Success means that the bytes were accepted and there is room for more, not that the server has
// written them; a refusal shows up in a later write or in the finish. Writes must not overlap, as
// each one takes over the single space_waiter slot.
asio::awaitable<Expected<void>> SftpWriter::write(std::string data) {
  auto st = s_;
  return st->s->core->call<void>([st, data = std::move(data)](Promise<void> p) {
    if (st->first_error) {
      p.set(*st->first_error);
      return;
    }
    st->buffer.append(data);
    st->pump(false);
    st->space_waiter = p;
    // The data is already in the buffer or sent when a write is cancelled, so repeating that write
    // would store the bytes twice.
    p.on_cancel([st] { st->space_waiter = {}; });
    st->wake();
  });
}

// Sends the tail and waits for all answers. The closing wake covers the case where nothing is
// outstanding, in which no further reply would complete the promise.
asio::awaitable<Expected<void>> SftpWriter::finish() {
  auto st = s_;
  return st->s->core->call<void>([st](Promise<void> p) {
    st->pump(true);
    st->finish_waiter = p;
    p.on_cancel([st] { st->finish_waiter = {}; });
    st->wake();
  });
}

// Sends the CLOSE right behind the last WRITE, saving the round trip that finish followed by close
// would cost. The handle is closed even when a WRITE has already failed.
asio::awaitable<Expected<void>> SftpWriter::finish_and_close(SftpHandle handle) {
  auto st = s_;
  return st->s->core->call<void>([st, handle = std::move(handle.value)](Promise<void> p) {
    st->pump(true);
    // Counted as one more outstanding answer, so the finish waits for it too.
    ++st->outstanding;
    st->s->send(FXP_CLOSE, path_body(handle), [owner = st->owner_ref](Expected<SftpReply> r) {
      auto self = owner.lock();
      if (!self) return;
      --self->outstanding;
      auto closed = r ? decode_status(*r) : Expected<void>(std::move(r).error());
      if (!closed) self->close_error = closed.error();
      self->wake();
    });
    st->finish_waiter = p;
    p.on_cancel([st] { st->finish_waiter = {}; });
    st->wake();
  });
}

std::shared_ptr<SftpPieceWriter> SftpSession::open_piece_writer(SftpPipeline pipeline) {
  auto st = std::make_shared<SftpPieceStream>();
  st->s = core_;
  st->pipe = pipeline;
  // Only the chunk size needs a default here, since the piece stream doesn't use the in-flight
  // limit; how many pieces overlap is up to the caller.
  if (st->pipe.chunk == 0) st->pipe.chunk = 255 * 1024;
  st->owner_ref = st;
  return std::make_shared<SftpPieceWriter>(st);
}

// Answers still to come are dropped; the stream goes with its last owner.
SftpPieceWriter::~SftpPieceWriter() = default;

asio::awaitable<Expected<SftpPieceStart>> SftpPieceWriter::put(std::string path, std::uint32_t flags,
                                                               std::uint64_t offset, std::string data) {
  auto st = s_;
  // Shared, so that the OPEN's callback can hold the bytes until the answer comes without copying
  // them again.
  auto bytes = std::make_shared<std::string>(std::move(data));
  return st->s->core->call<SftpPieceStart>(
      [st, path = std::move(path), flags, offset, bytes](Promise<SftpPieceStart> p) mutable {
        // No cancel hook is set, in contrast to the other calls: the OPEN's callback must stay
        // registered, as it is what closes the handle.
        st->start(path, flags, offset, std::move(bytes), std::move(p));
      });
}

// Completes when no piece has an unanswered request, at once if that is already so. It reports the
// first refused WRITE or CLOSE; refused OPENs were reported by put.
asio::awaitable<Expected<void>> SftpPieceWriter::drain() {
  auto st = s_;
  return st->s->core->call<void>([st](Promise<void> p) {
    st->drain_waiter = p;
    p.on_cancel([st] { st->drain_waiter = {}; });
    st->wake();
  });
}

std::shared_ptr<SftpChangePipe> SftpSession::open_change_pipe() {
  auto st = std::make_shared<SftpChangeStream>();
  st->s = core_;
  st->owner_ref = st;
  return std::make_shared<SftpChangePipe>(st);
}

// Doesn't flush: changes still in the queue are dropped, so flush or settle has to come first.
SftpChangePipe::~SftpChangePipe() = default;

namespace {
// Requests queued before they go to the I/O thread in one hand-off.
constexpr std::size_t kChangeBatch = 16;
}  // namespace

// Runs on the caller's thread, which alone uses the queue and its total. The sixteenth entry
// triggers the hand-off, so after 17 calls 16 are on their way and one waits for flush or settle.
void SftpChangePipe::queue(bool directory, std::string path) {
  queued_.emplace_back(directory, std::move(path));
  ++queued_total_;
  if (queued_.size() >= kChangeBatch) flush();
}

void SftpChangePipe::remove(std::string path) { queue(false, std::move(path)); }
void SftpChangePipe::rmdir(std::string path) { queue(true, std::move(path)); }

void SftpChangePipe::flush() {
  if (queued_.empty()) return;
  auto st = s_;
  // The exchange leaves the queue empty and ready for new entries while the batch travels to the
  // I/O thread, where it is sent in the order queued.
  st->s->core->post([st, batch = std::exchange(queued_, {})]() mutable {
    for (auto& [directory, path] : batch) st->send(directory ? FXP_RMDIR : FXP_REMOVE, std::move(path));
  });
}

std::uint64_t SftpChangePipe::unanswered() const {
  // Includes changes that haven't been flushed yet: with 20 queued, 16 of them sent and 5
  // answered, this gives 15.
  return queued_total_ - s_->answered_total.load(std::memory_order_acquire);
}

bool SftpChangePipe::refused() const { return s_->any_refused.load(std::memory_order_acquire); }

// Waits until few enough answers are missing, as wake defines it, and returns the earliest refusal
// known so far or nothing. The refusal isn't cleared, so later calls return it again. With `most`
// 0 the result covers everything queued before.
asio::awaitable<Expected<std::optional<SftpRefusal>>> SftpChangePipe::settle(std::uint32_t most) {
  // Otherwise a last batch of fewer than 16 would stay in the caller's queue and settle would
  // return without having waited for it.
  flush();
  auto st = s_;
  return st->s->core->call<std::optional<SftpRefusal>>([st, most](Promise<std::optional<SftpRefusal>> p) {
    st->waiting_for = most;
    st->waiter = p;
    p.on_cancel([st] { st->waiter = {}; });
    st->wake();
  });
}

// A relaxed read that can trail the answers; it is exact once settle(0) has returned and nothing
// more has been queued.
std::uint64_t SftpChangePipe::succeeded() const { return s_->succeeded.load(std::memory_order_relaxed); }

namespace {

struct LstatAll {
  std::vector<Expected<SftpAttributes>> answers;
  std::size_t left = 0;
};

}  // namespace

// Sends one LSTAT per path without waiting in between. Each path gets its own result in the same
// position, so one refused path doesn't fail the others.
asio::awaitable<Expected<std::vector<Expected<SftpAttributes>>>> SftpSession::lstat_all(std::vector<std::string> paths) {
  auto s = core_;
  using Answers = std::vector<Expected<SftpAttributes>>;
  return s->core->call<Answers>([s, paths = std::move(paths)](Promise<Answers> p) {
    auto all = std::make_shared<LstatAll>();
    all->answers.assign(paths.size(), Expected<SftpAttributes>(make_error(ErrorKind::closed, "SFTP channel closed")));
    // The full count is set before the first send. Counting up inside the loop would let an answer
    // given inside send reach zero early and complete the promise with paths still to come.
    all->left = paths.size();
    // Without any request no callback would ever run to complete the promise.
    if (paths.empty()) {
      p.set(Answers{});
      return;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      s->send(FXP_LSTAT, path_body(paths[i]), [all, i, p](Expected<SftpReply> r) mutable {
        all->answers[i] = r ? decode_attrs_reply(*r) : Expected<SftpAttributes>(std::move(r).error());
        if (--all->left == 0) p.set(std::move(all->answers));
      });
    }
  });
}

namespace {

using Listings = std::vector<Expected<std::vector<SftpEntry>>>;

// Shared by the Listings of one call; whichever of them finishes last completes the promise.
struct ListingsAll {
  Listings answers;
  std::size_t left = 0;
  Promise<Listings> p;
};

// One directory of a list_directories call, stepped on the I/O thread: OPENDIR, READDIR until
// EOF, CLOSE. A refused READDIR still closes the handle, and answers the READDIR's error.
struct Listing : std::enable_shared_from_this<Listing> {
  std::shared_ptr<SftpCore> s;
  std::shared_ptr<ListingsAll> all;
  std::size_t index = 0;
  std::string handle;
  std::vector<SftpEntry> entries;
  std::optional<Error> failure;

  // Has to be called exactly once for each directory: a second call would lower `left` twice and
  // complete the promise while another directory is still unanswered.
  void answer(Expected<std::vector<SftpEntry>> a) {
    all->answers[index] = std::move(a);
    if (--all->left == 0) all->p.set(std::move(all->answers));
  }
  void open(const std::string& path) {
    // The callback's reference is what keeps the Listing alive between steps; nothing else owns it
    // once list_directories has started it.
    s->send(FXP_OPENDIR, path_body(path), [self = shared_from_this()](Expected<SftpReply> r) {
      auto h = r ? decode_handle_reply(*r) : Expected<SftpHandle>(std::move(r).error());
      // A refused OPENDIR gave no handle, so the directory is answered here without a CLOSE.
      if (!h) return self->answer(std::move(h).error());
      self->handle = std::move(h->value);
      self->read();
    });
  }
  void read() {
    s->send(FXP_READDIR, path_body(handle), [self = shared_from_this()](Expected<SftpReply> r) {
      auto batch = r ? decode_name_reply(*r) : Expected<std::optional<std::vector<SftpEntry>>>(std::move(r).error());
      if (!batch) {
        self->failure = std::move(batch).error();
        return self->close();
      }
      if (!*batch) return self->close();
      for (auto& e : **batch) self->entries.push_back(std::move(e));
      // The next READDIR is sent only after the previous batch has come, so each directory has one
      // request open at a time and its entries keep the server's order.
      self->read();
    });
  }
  void close() {
    s->send(FXP_CLOSE, path_body(handle), [self = shared_from_this()](Expected<SftpReply> r) {
      // A READDIR's error goes ahead of whatever the CLOSE says, and entries collected before it
      // are not returned.
      if (self->failure) return self->answer(std::move(*self->failure));
      auto st = r ? decode_status(*r) : Expected<void>(std::move(r).error());
      if (!st) return self->answer(std::move(st).error());
      self->answer(std::move(self->entries));
    });
  }
};

}  // namespace

// Lists all directories side by side, so three paths have at most three requests open at once.
// Results keep the order of the paths, each with its own success or error.
asio::awaitable<Expected<std::vector<Expected<std::vector<SftpEntry>>>>> SftpSession::list_directories(
    std::vector<std::string> paths) {
  auto s = core_;
  return s->core->call<Listings>([s, paths = std::move(paths)](Promise<Listings> p) {
    if (paths.empty()) {
      p.set(Listings{});
      return;
    }
    auto all = std::make_shared<ListingsAll>();
    all->answers.assign(paths.size(), Expected<std::vector<SftpEntry>>(make_error(ErrorKind::closed, "SFTP channel closed")));
    all->left = paths.size();
    all->p = p;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto one = std::make_shared<Listing>();
      one->s = s;
      one->all = all;
      one->index = i;
      one->open(paths[i]);
    }
  });
}

// Opens a channel, asks for the "sftp" subsystem on it, and only then starts the handshake. The
// finished session keeps the channel alive through its SftpCore.
asio::awaitable<Expected<std::shared_ptr<SftpSession>>> Connection::open_sftp() {
  auto ch = co_await open_session();
  if (!ch) co_return std::move(ch).error();
  auto sub = co_await (*ch)->subsystem("sftp");
  if (!sub) co_return std::move(sub).error();
  co_return co_await SftpSession::start(std::move(*ch));
}

}  // namespace otl::ssh
