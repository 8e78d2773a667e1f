#!/usr/bin/python3
"""Looks for devices the way a LAN client does: one search datagram to the discovery group
239.255.255.250, then every reply that arrives within the wait, one JSON line each:
{"from": "ip:port", "data": text}.

Usage: multicast_search.py ws-discovery|ssdp WAIT_SECONDS
"""
import json
import socket
import sys
import time

GROUP = "239.255.255.250"

PROBE = ('<?xml version="1.0" encoding="utf-8"?><Envelope xmlns="http://www.w3.org/2003/05/soap-envelope" '
         'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
         'xmlns:tns="http://schemas.xmlsoap.org/ws/2005/04/discovery">'
         '<Header><wsa:MessageID>uuid:0d9e6c1a-4f2b-4c55-9e1e-7b3a5c2d8f10</wsa:MessageID>'
         '<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>'
         '<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></Header>'
         '<Body><tns:Probe><tns:Types>dn:NetworkVideoTransmitter</tns:Types></tns:Probe></Body></Envelope>')

SEARCH = ('M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "ssdp:discover"\r\nMX: 1\r\n'
          'ST: upnp:rootdevice\r\n\r\n')


def main():
    kind, wait = sys.argv[1], float(sys.argv[2])
    message, port = {"ws-discovery": (PROBE, 3702), "ssdp": (SEARCH, 1900)}[kind]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        s.sendto(message.encode(), (GROUP, port))
        end = time.monotonic() + wait
        while (left := end - time.monotonic()) > 0:
            s.settimeout(left)
            try:
                data, sender = s.recvfrom(65535)
            except socket.timeout:
                break
            print(json.dumps({"from": f"{sender[0]}:{sender[1]}", "data": data.decode(errors="replace")}), flush=True)


if __name__ == "__main__":
    main()
