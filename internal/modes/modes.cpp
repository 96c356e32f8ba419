/*
 * Implements the pause switch, which keeps its state in an atomic and signals subscribers while
 * holding a mutex. Also decides from a token's identity claims whether it may run in proxy mode.
 */
#include "internal/modes/modes.h"

#include <strings.h>

#include "ostrel/pkgs/claims/claims.h"
#include "ostrel/pkgs/token/identity_token.h"

namespace corvane::modes {

void Pauser::Set(bool paused, bool bypass) {
  // Stored first, so a woken subscriber already reads the new state.
  paused_.store(paused);
  std::lock_guard lock(mu_);
  for (const auto& sub : pause_subs_) {
    // A bypass change skips subscribers made with Subscribe, which follow only user and forced
    // pauses.
    if (bypass && !sub.all) continue;
    sub.ch->Notify();
  }
}

std::shared_ptr<base::Signal> Pauser::Add(bool all) {
  std::lock_guard lock(mu_);
  auto ch = std::make_shared<base::Signal>();
  pause_subs_.push_back(PauseSub{ch, all});
  return ch;
}

std::unique_ptr<Pauser> NewPauser() { return std::make_unique<Pauser>(); }

bool IsTokenProxySupported(const token::IdentityToken* token) {
  if (!token) return false;
  auto m = claims::ToMap(token->identity);
  if (!m) return false;
  auto it = m->find("@usertoken:type");
  // A missing claim, or one with no values, allows proxy. Only the first value is compared.
  if (it == m->end() || it->second.empty()) return true;
  const std::string& first = it->second.front();
  // The length check makes this an exact, case-insensitive match, so "Discoveryx" does not count
  // as discovery.
  return !(first.size() == RunningModeDiscovery.size() &&
           ::strncasecmp(first.c_str(), RunningModeDiscovery.data(), first.size()) == 0);
}

}  // namespace corvane::modes
