// DNS messages through ldns: the library encodes and decodes them (names, compression, every
// section); the exchange with name servers is ours, so that a lookup never outlives its deadline.
#include "core/inventory/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/file.h"
#include "base/ip.h"
#include "base/random.h"

namespace core {
namespace {

using Clock = std::chrono::steady_clock;

struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct ResolverFree {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;
using Resolver = std::unique_ptr<ldns_resolver, ResolverFree>;
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

// A domain name as text: its labels as they were sent, each followed by ".". Names are shown and
// searched as the device gave them ("Living Room TV.local."), not in the escaped presentation
// form of zone files, which writes every byte outside printable ASCII as a decimal escape. Only
// control bytes keep that escape, so that a name stays printable and on one line.
std::string NameText(const ldns_rdf* rdf) {
  if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return "";
  const uint8_t* wire = ldns_rdf_data(rdf);
  const size_t size = ldns_rdf_size(rdf);
  std::string out;
  for (size_t i = 0; i < size && wire[i] != 0;) {
    const size_t length = wire[i];
    if (i + 1 + length > size) return "";
    for (size_t k = i + 1; k < i + 1 + length; ++k) {
      const auto c = static_cast<unsigned char>(wire[k]);
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\{:03d}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '.';
    i += 1 + length;
  }
  return out.empty() ? "." : out;
}

std::string Wire(const ldns_pkt* p) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, p, &size) != LDNS_STATUS_OK) return "";
  std::string out(reinterpret_cast<const char*>(wire), size);
  free(wire);
  return out;
}

std::optional<std::string> RecordAddress(const ldns_rr* rr) {
  const ldns_rr_type type = ldns_rr_get_type(rr);
  if ((type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) < 1) return std::nullopt;
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  auto a = base::IPAddr::FromBytes(ldns_rdf_data(rdf), ldns_rdf_size(rdf));
  if (!a) return std::nullopt;
  return a->String();
}

// A UDP socket connected to one name server.
base::Fd ServerSocket(const ldns_rdf* server, uint16_t port) {
  auto a = base::IPAddr::FromBytes(ldns_rdf_data(server), ldns_rdf_size(server));
  if (!a) return base::Fd();
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a->Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, a->data(), 4);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, a->data(), 16);
    len = sizeof *in6;
  }
  base::Fd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::Fd();
  return fd;
}

}  // namespace

std::string MdnsServiceQuery() {
  ldns_rdf* name = ldns_dname_new_frm_str("_services._dns-sd._udp.local.");
  if (name == nullptr) return "";
  Packet query(ldns_pkt_query_new(name, LDNS_RR_TYPE_PTR, static_cast<ldns_rr_class>(0x8001), 0));
  if (!query) return "";
  ldns_pkt_set_id(query.get(), 1);
  return Wire(query.get());
}

std::optional<std::vector<NamedAddress>> MessageAddresses(std::string_view message) {
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, reinterpret_cast<const uint8_t*>(message.data()), message.size()) != LDNS_STATUS_OK) {
    return std::nullopt;
  }
  Packet p(parsed);
  std::vector<NamedAddress> out;
  for (const ldns_rr_list* section : {ldns_pkt_answer(p.get()), ldns_pkt_additional(p.get())}) {
    for (size_t i = 0; section != nullptr && i < ldns_rr_list_rr_count(section); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(section, i);
      if (auto address = RecordAddress(rr)) out.push_back({NameText(ldns_rr_owner(rr)), *address});
    }
  }
  return out;
}

std::string ReverseName(std::string_view ip, std::chrono::milliseconds deadline, std::string_view resolvConf) {
  const Clock::time_point end = Clock::now() + deadline;
  const auto address = base::IPAddr::Parse(ip);
  if (!address) return "";
  const std::string text = address->Unmap().String();
  Rdf forward(ldns_rdf_new_frm_str(address->Unmap().Is4() ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, text.c_str()));
  if (!forward) return "";
  ldns_rdf* reverse = ldns_rdf_address_reverse(forward.get());
  if (reverse == nullptr) return "";
  Packet query(ldns_pkt_query_new(reverse, LDNS_RR_TYPE_PTR, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) return "";
  uint16_t id = 0;
  base::RandomFill(&id, sizeof id);
  ldns_pkt_set_id(query.get(), id);
  const std::string wire = Wire(query.get());

  ldns_resolver* made = nullptr;
  const std::string path(resolvConf);
  if (ldns_resolver_new_frm_file(&made, path.c_str()) != LDNS_STATUS_OK) return "";
  Resolver resolver(made);
  std::vector<base::Fd> sockets;
  std::vector<pollfd> polls;
  ldns_rdf** servers = ldns_resolver_nameservers(resolver.get());
  for (size_t i = 0; i < ldns_resolver_nameserver_count(resolver.get()); ++i) {
    base::Fd fd = ServerSocket(servers[i], ldns_resolver_port(resolver.get()));
    if (!fd || ::send(fd.get(), wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) continue;
    polls.push_back({fd.get(), POLLIN, 0});
    sockets.push_back(std::move(fd));
  }
  std::string reply(4096, '\0');
  // A server that refuses or fails drops out (a negative descriptor is ignored by poll).
  while (std::any_of(polls.begin(), polls.end(), [](const pollfd& p) { return p.fd >= 0; })) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || ::poll(polls.data(), polls.size(), static_cast<int>(left)) <= 0) return "";
    for (pollfd& p : polls) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::recv(p.fd, reply.data(), reply.size(), 0);
      if (n <= 0) {
        p.fd = -1;
        continue;
      }
      ldns_pkt* parsed = nullptr;
      if (ldns_wire2pkt(&parsed, reinterpret_cast<const uint8_t*>(reply.data()), static_cast<size_t>(n)) !=
          LDNS_STATUS_OK) {
        continue;
      }
      Packet answer(parsed);
      if (ldns_pkt_id(answer.get()) != id || !ldns_pkt_qr(answer.get())) continue;
      const ldns_rr_list* records = ldns_pkt_answer(answer.get());
      for (size_t i = 0; records != nullptr && i < ldns_rr_list_rr_count(records); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(records, i);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_PTR || ldns_rr_rd_count(rr) < 1) continue;
        std::string name = NameText(ldns_rr_rdf(rr, 0));
        if (name.ends_with('.')) name.pop_back();
        return name;
      }
      return "";
    }
  }
  return "";
}

}  // namespace core
