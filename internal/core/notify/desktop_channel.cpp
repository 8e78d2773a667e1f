#include "core/notify/kinds.h"

namespace core {

SendResult SendDesktop(const Outgoing& out) {
  if (out.desktop == nullptr || !out.desktopMessage) return NotificationFailure("desktop notifications stopped", false);
  auto sent = out.desktop->Send(out.desktopMessage(), out.stop);
  // The desktop's own failure texts are written for the user.
  if (!sent) return NotificationFailure(desktop::Text(sent.error().Message(), 180), false);
  return {};
}

}  // namespace core
