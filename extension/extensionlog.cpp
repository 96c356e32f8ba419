#include "extension/extensionlog.h"

#include "extension/log/supportfolder.h"

namespace corvane::extension {

std::shared_ptr<log::LogFile> ExtensionLog::File() {
  // Never destroyed: tasks may still log while the process exits.
  static auto* file = new std::shared_ptr<log::LogFile>(
      std::make_shared<log::LogFile>(log::SupportFolder::System() + "/" + kExtensionLogName));
  return *file;
}

log::Log ExtensionLog::For(std::string category) {
  return log::Log(std::string(log::kExtensionSubsystem), std::move(category), File());
}

}  // namespace corvane::extension
