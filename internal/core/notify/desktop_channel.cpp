#include "core/notify/kinds.h"

namespace core {

SendResult SendDesktop(const Outgoing& out) {
  if (out.desktop == nullptr || !out.desktopMessage) return NotificationFailure("desktop notifications stopped", false);
  auto sent = out.desktop->Send(out.desktopMessage(), out.stop);
  // The desktop's own failure texts are written for the user. Without a desktop session no
  // retry can succeed; any other failure may pass (the notification service restarts, the owner
  // signs in).
  if (!sent) return NotificationFailure(desktop::Text(sent.error().Message(), 180), desktop::Lasting(sent.error()));
  return {};
}

}  // namespace core
