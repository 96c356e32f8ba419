/*
 * Keeps each tracked connection's record in a shared Conn::State guarded by its own mutex, and
 * fans stage events out to subscriber queues. Hub::Start builds the state, emits "accepted" and
 * registers it in the open set. Each Conn change runs under the state's lock and then calls Emit,
 * which stores the stage and, when there are subscribers, publishes a snapshot under the shared
 * subscription lock. Closing marks the state closed, emits "closed" and removes it from the open
 * set; after that, every further change is ignored. Subscriptions register raw pointers and
 * unregister themselves on Close or destruction.
 */
#include <algorithm>

#include "internal/conntrack/conntrack.h"

namespace corvane::conntrack {

// closed is set only by Conn::Close and never cleared. stage and at hold the last emitted stage
// and its time.
struct Conn::State {
  explicit State(Hub* h) : hub(h) {}
  Hub* hub;
  std::mutex mu;
  Record record;
  bool closed = false;
  Stage stage;
  TimePoint at{};
  Counter counts;
  // Index of the attempt a pending dial completion fills; none when the dial came too late.
  std::optional<std::size_t> dial_index;
};

// "/usr/bin/curl" gives "curl", "C:\\bin\\app.exe" gives "app.exe", and "curl" stays "curl".
std::string ProcessFileOf(std::string_view path) {
  auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// ---- Subscription ----

Subscription::~Subscription() { Close(); }

// The destructor also calls Close, so an explicit Close followed by destruction unregisters only
// once.
void Subscription::Close() {
  std::call_once(close_once_, [this] {
    // Out of the hub first, so no publisher can offer to a closed queue.
    hub_->Remove(this);
    queue_.Close();
  });
}

// ---- Hub ----

Hub::Hub(base::Clock& clock) : clock_(clock) {}

Hub& DefaultHub() {
  // Allocated once and never destroyed.
  static Hub* hub = new Hub();
  return *hub;
}

Conn Start(std::string_view entry, std::string_view client) { return DefaultHub().Start(entry, client); }

Conn Hub::Start(std::string_view entry, std::string_view client) {
  if (disabled_.load()) return Conn();
  auto s = std::make_shared<Conn::State>(this);
  {
    std::lock_guard lock(s->mu);
    // fetch_add returns the previous value, so ids start at 1 and 0 is left for a null Conn.
    s->record.id = next_id_.fetch_add(1) + 1;
    s->record.entry = entry;
    s->record.client = client;
    s->record.start = Now();
    Emit(*s, kStageAccepted);
  }
  // The connection lock is released before the open-set lock is taken here.
  std::lock_guard lock(open_mu_);
  open_.emplace(s->record.id, s);
  return Conn(std::move(s));
}

std::shared_ptr<Subscription> Hub::Subscribe(std::size_t capacity, Filter filter) {
  // Built with new because the constructor is private to Subscription and its friend Hub.
  std::shared_ptr<Subscription> sub(new Subscription(this, capacity, std::move(filter)));
  std::unique_lock lock(subs_mu_);
  subs_.push_back(sub.get());
  // count_ mirrors the list size so Emit can test for subscribers without taking the lock.
  count_.store(static_cast<int32_t>(subs_.size()));
  return sub;
}

void Hub::Remove(Subscription* sub) {
  std::unique_lock lock(subs_mu_);
  std::erase(subs_, sub);
  count_.store(static_cast<int32_t>(subs_.size()));
}

namespace {

Event Snapshot(const Conn::State& s) {
  // The copy's attempts list is its own; the TLS summary is shared, being immutable.
  return Event{s.stage, s.at, s.record};
}

}  // namespace

// Called with the connection's lock held.
void Hub::Emit(Conn::State& s, std::string_view stage) {
  s.stage = stage;
  s.at = Now();
  // With no subscribers, the stage and time are still stored for Open, but the snapshot copy is
  // skipped.
  if (count_.load() <= 0) return;
  Publish(Snapshot(s));
}

void Hub::Publish(const Event& ev) {
  // Publishers share the lock, while Remove takes it exclusively. Once Remove returns, no
  // publisher is still offering to that subscription.
  std::shared_lock lock(subs_mu_);
  for (Subscription* sub : subs_) {
    if (!sub->filter_ || sub->filter_(ev)) sub->queue_.Offer(ev);
  }
}

std::vector<Event> Hub::Open(const Filter& filter) {
  // Pointers are copied under the open-set lock and each connection is locked afterwards, so the
  // open-set lock is never held while a connection lock is taken.
  std::vector<std::shared_ptr<Conn::State>> members;
  {
    std::lock_guard lock(open_mu_);
    members.reserve(open_.size());
    for (auto& [id, s] : open_) members.push_back(s);
  }
  std::vector<Event> out;
  out.reserve(members.size());
  for (auto& s : members) {
    Conn::Counter counts;
    Event ev;
    {
      std::lock_guard lock(s->mu);
      // A connection that closed after the copy above is skipped.
      if (s->closed) continue;
      ev = Snapshot(*s);
      counts = s->counts;
    }
    // The live counter reads its own atomics; calling it outside the lock keeps a slow
    // counter from holding up the connection.
    if (counts) std::tie(ev.record.bytes_sent, ev.record.bytes_received) = counts();
    if (!filter || filter(ev)) out.push_back(std::move(ev));
  }
  // The map keeps no order, so results are sorted by id.
  std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.record.id < b.record.id; });
  return out;
}

// ---- Conn ----

uint64_t Conn::ID() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->record.id;
}

// Changes to a closed connection are dropped whole, with no event, so "closed" is always the last
// stage emitted.
template <class Change>
void Conn::Update(Change&& change, std::string_view stage) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  change(*state_);
  state_->hub->Emit(*state_, stage);
}

namespace {

// With no error, the text and class are left unchanged.
void SetError(std::string& text, ErrorClass& cls, const std::optional<base::Error>& err) {
  if (!err) return;
  text = err->Message();
  cls = Classify(err);
}

}  // namespace

// The end time and the closed flag are set before Emit, so the "closed" event carries them. The
// open-set lock is taken while the connection lock is held, following the header's lock order.
template <class Change>
void Conn::Close(Change&& change, const std::optional<base::Error>& err) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  change(state_->record);
  SetError(state_->record.error, state_->record.cls, err);
  Hub* hub = state_->hub;
  state_->record.end = hub->Now();
  state_->closed = true;
  hub->Emit(*state_, kStageClosed);
  std::lock_guard open_lock(hub->open_mu_);
  hub->open_.erase(state_->record.id);
}

void Conn::Classified(const Target& target) {
  Update([&](State& s) { static_cast<Target&>(s.record) = target; }, kStageClassified);
}

// index is shared between the recording step and the completion. It stays empty when the
// connection was already closed at dial time. The completion holds its own copy of the Conn, so it
// still works after the caller's copy is gone. Each call re-measures the duration from the same
// start.
Conn::DialDone Conn::Dial(std::string_view route, std::string_view address) {
  if (!state_) return [](const std::optional<base::Error>&) {};
  auto start = state_->hub->Now();
  auto index = std::make_shared<std::optional<std::size_t>>();
  Update(
      [&](State& s) {
        auto& list = s.record.attempts;
        if (!list) list.emplace();
        list->push_back(Attempt{Route(route), std::string(address), start, 0, {}, {}});
        *index = list->size() - 1;
      },
      kStageDialing);
  return [self = *this, index](const std::optional<base::Error>& err) mutable {
    self.Update(
        [&](State& s) {
          auto& list = s.record.attempts;
          if (!*index || !list || **index >= list->size()) return;
          Attempt& a = (*list)[**index];
          a.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(s.hub->Now() - a.start).count();
          SetError(a.error, a.cls, err);
        },
        kStageDialed);
  };
}

// A declined attempt has no address, a zero duration, the reason as its error and class
// "unavailable". For Fail, that counts as a failed attempt.
void Conn::Declined(std::string_view route, std::string_view reason) {
  if (!state_) return;
  auto now = state_->hub->Now();
  Update(
      [&](State& s) {
        auto& list = s.record.attempts;
        if (!list) list.emplace();
        list->push_back(Attempt{Route(route), {}, now, 0, std::string(reason), ErrorClass(kClassUnavailable)});
      },
      kStageDialed);
}

void Conn::Handshake(const TLSInfo& info) {
  // The copy is made before the lock is taken.
  auto copy = std::make_shared<const TLSInfo>(info);
  Update([&](State& s) { s.record.tls = std::move(copy); }, kStageHandshake);
}

void Conn::Splicing() {
  Update([](State&) {}, kStageSplicing);
}

void Conn::Counting(Counter counter) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->counts = std::move(counter);
}

void Conn::Finish(int64_t sent, int64_t received, std::string_view side, const std::optional<base::Error>& err) {
  Close(
      [&](Record& r) {
        r.bytes_sent = sent;
        r.bytes_received = received;
        r.closed_by = side;
        // Finish(1000, 0, ...) gives "no-response". Record::Unused additionally requires that
        // nothing was sent.
        r.outcome = received == 0 ? kOutcomeNoResponse : kOutcomeOK;
      },
      err);
}

void Conn::Fail(const std::optional<base::Error>& err) {
  Close(
      [](Record& r) {
        // A successful dial completion leaves the error empty. One declined attempt plus one dial
        // that ended in an error gives "dial-failed", while no attempts at all gives "failed".
        bool all_failed = r.attempts && !r.attempts->empty() &&
                          std::all_of(r.attempts->begin(), r.attempts->end(),
                                      [](const Attempt& a) { return !a.error.empty(); });
        r.outcome = all_failed ? kOutcomeDialFailed : kOutcomeFailed;
      },
      err);
}

void Conn::Refuse(const std::optional<base::Error>& err) {
  Close([](Record& r) { r.outcome = kOutcomeRefused; }, err);
}

}  // namespace corvane::conntrack
