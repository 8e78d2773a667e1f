#include "core/notify/kinds.h"

namespace core {

SendResult sendDesktop(const Outgoing& out) {
  if (out.desktop == nullptr || !out.desktopMessage) return notificationFailure("desktop notifications stopped", false);
  auto sent = out.desktop->Send(out.desktopMessage(), out.stop);
  // The desktop's own failure texts are written for the user.
  if (!sent) return notificationFailure(desktop::Text(sent.error().message(), 180), false);
  return {};
}

}  // namespace core
