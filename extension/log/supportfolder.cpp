/*
 * Keeps a process-wide system folder path behind a mutex, replaceable by SetSystem, and derives
 * the user folder from the XDG data home on each call.
 */
#include "extension/log/supportfolder.h"

#include <mutex>

#include "internal/xdg/xdg.h"

namespace corvane::extension::log {

namespace {

std::mutex g_mu;
std::string g_system = "/var/lib/corvane/extension";

}  // namespace

std::string SupportFolder::System() {
  std::lock_guard lock(g_mu);
  return g_system;
}

std::string SupportFolder::User() { return xdg::Bases().data_home + "/corvane"; }

void SupportFolder::SetSystem(std::string path) {
  std::lock_guard lock(g_mu);
  g_system = std::move(path);
}

}  // namespace corvane::extension::log
