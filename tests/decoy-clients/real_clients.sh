#!/usr/bin/env bash
# Real protocol clients against the FTP, MQTT, SMTP, NTP and Apple remote-management decoys.
#
# It needs a decoy harness: VS_DECOY_SERVE names a command that, run as
#   $VS_DECOY_SERVE <engine> <transport> <port>
# serves the built engine <engine>.wasm through the engine worker, with the catalog persona of
# that decoy, on 127.0.0.1:<port> (transport tcp, tls or udp; tcp with passive data channels
# for ftp), writes every event the decoy records as one JSON line on standard output, and runs
# until it is terminated. Without it the test is skipped (exit status 77).
#
# It runs inside the test suite's private network namespace (scripts/netns-run.sh) as root, so
# the decoys take their usual ports and nothing leaves loopback.
set -uo pipefail

if [ -z "${VS_DECOY_SERVE:-}" ]; then
  echo "skipped: the real-client checks need the decoy harness; set VS_DECOY_SERVE to its command"
  exit 77
fi

work=$(mktemp -d)
pids=()
passed=0
failed=0
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# serve <engine> <transport> <port>: starts the decoy and returns once it listens (the harness
# says so in its first line); its events go to $work/<engine>-<transport>-<port>.
serve() {
  local events="$work/$1-$2-$3"
  $VS_DECOY_SERVE "$1" "$2" "$3" >"$events" 2>"$events.err" &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -qF '"listening"' "$events"; then return; fi
    sleep 0.1
  done
  echo "decoy $1 on $2/$3 did not start: $(cat "$events.err")"
  exit 1
}

pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; }

# check <description> <command...>: the command must succeed.
check() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then pass "$what"; else fail "$what"; sed 's/^/    /' "$work/out" | tail -20; fi
}

# has <events file> <fixed text>: some recorded event holds the text, within 5 s. Events are
# recorded while the session runs on, so one that no reply waits for (a QoS 0 publish, a
# datagram without an answer) may land after the client has left.
has() {
  for _ in $(seq 50); do
    if grep -qF -- "$2" "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}
# printed <description> <fixed text>: the command of the last check printed the text.
printed() {
  if grep -qF -- "$2" "$work/out"; then pass "$1"; else fail "$1"; sed 's/^/    /' "$work/out" | tail -20; fi
}
# udp_answers <port> <head as printf format> <zero bytes after it>: a reply to the datagram
# arrives within 2 s. udp_silent: none does.
udp_answers() {
  { printf "$2"; head -c "$3" /dev/zero; } >"$work/datagram"
  # One write of the whole file is one datagram.
  LC_ALL=C timeout 5 bash -c 'exec 3<>"/dev/udp/127.0.0.1/$0"; cat "$1" >&3; read -r -t 2 -N 1 <&3' "$1" "$work/datagram"
}
udp_silent() { ! udp_answers "$@"; }

cd "$work" || exit 1

echo "== FTP"
serve ftp tcp 21
ftp=$work/ftp-tcp-21
head -c 3000 /dev/urandom >upload.bin
upload_sha=$(sha256sum upload.bin | cut -d' ' -f1)
check "lftp signs in anonymously, lists, fetches and uploads over passive mode" \
  timeout 30 lftp -e 'set net:max-retries 1; set net:timeout 5; ls; get readme.txt -o fetched.txt; put upload.bin -o up.bin; bye' \
  -u anonymous,guest@ ftp://127.0.0.1:21
printed "lftp listed readme.txt" "-rw-r--r-- 1 admin users 21 Jan 01 00:00 readme.txt"
check "lftp fetched the decoy file" bash -c 'printf "Home storage server\r\n" | cmp - fetched.txt'
check "lftp signs in with a password" timeout 20 lftp -e 'set net:max-retries 1; ls; bye' -u alice,s3cret ftp://127.0.0.1:21
check "curl fetches over EPSV" timeout 20 curl -sS --user bob:pw -o curl.txt ftp://127.0.0.1:21/readme.txt
check "curl lists names" timeout 20 curl -sS -l ftp://127.0.0.1:21/
printed "curl listed readme.txt" "readme.txt"
check "curl lists over PASV" timeout 20 curl -sS --disable-epsv ftp://127.0.0.1:21/
check "curl uploads" timeout 20 curl -sS -T upload.bin ftp://127.0.0.1:21/curl.bin
check "curl's active mode is refused" bash -c '! timeout 20 curl -sS -P 127.0.0.1 ftp://127.0.0.1:21/readme.txt'
check "FTP events: anonymous sign-in" has "$ftp" 'username=\"anonymous\" password=\"guest@\" accepted=true'
check "FTP events: password sign-in" has "$ftp" 'username=\"alice\" password=\"s3cret\" accepted=true'
check "FTP events: listing" has "$ftp" 'command=LIST path=\"/\"'
check "FTP events: names listing" has "$ftp" 'command=NLST path=\"/\"'
check "FTP events: download" has "$ftp" 'command=RETR path=\"/readme.txt\"'
check "FTP events: lftp upload digest" has "$ftp" "path=\\\"/up.bin\\\" bytes=3000 sha256=$upload_sha discarded=true"
check "FTP events: curl upload digest" has "$ftp" "path=\\\"/curl.bin\\\" bytes=3000 sha256=$upload_sha discarded=true"
check "FTP events: active mode" has "$ftp" 'outbound=blocked'

echo "== MQTT"
serve mqtt tcp 1883
mqtt=$work/mqtt-tcp-1883
check "mosquitto_sub receives the retained status" \
  timeout 20 mosquitto_sub -h 127.0.0.1 -p 1883 -t 'home/#' -C 1 -W 10 -v
printed "the status message is the persona's" 'home/sensor/status {"online":true,"temperature":21.5}'
for qos in 0 1 2; do
  check "mosquitto_pub publishes at QoS $qos" \
    timeout 20 mosquitto_pub -h 127.0.0.1 -p 1883 -i "pub-$qos" -u admin -P "pw$qos" -q "$qos" -t home/light -m "on-$qos"
  check "MQTT events: publish at QoS $qos" has "$mqtt" "PUBLISH topic=\\\"home/light\\\" qos=$qos retained=false payload_bytes=4\\non-$qos"
  check "MQTT events: sign-in of pub-$qos" has "$mqtt" "client=\\\"pub-$qos\\\" username=\\\"admin\\\" clean_session=true password=\\\"pw$qos\\\""
done
# Publishes are recorded and dropped: a retained message reaches no later subscriber, so the decoy
# relays nothing from one client to another.
check "mosquitto_pub publishes a retained message" \
  timeout 20 mosquitto_pub -h 127.0.0.1 -p 1883 -r -t home/door -m open
check "MQTT events: retained publish" has "$mqtt" 'PUBLISH topic=\"home/door\" qos=0 retained=true payload_bytes=4'
check "a retained publish reaches no later subscriber" \
  bash -c '! timeout 20 mosquitto_sub -h 127.0.0.1 -p 1883 -t home/door -C 1 -W 3'
check "MQTT 5 is refused" bash -c '! timeout 20 mosquitto_pub -h 127.0.0.1 -p 1883 -V 5 -t a -m b'
check "MQTT events: subscription" has "$mqtt" '"evidence":"home/#"'
check "MQTT events: unsupported version" has "$mqtt" 'protocol level=5'

echo "== SMTP"
serve smtp tcp 25
serve smtp tls 465
smtp=$work/smtp-tcp-25
marker="body-marker-$RANDOM$RANDOM"
check "swaks submits a message with AUTH PLAIN" \
  timeout 30 swaks --server 127.0.0.1:25 --from bob@example.org --to alice@home.lan \
  --auth PLAIN --auth-user bob --auth-password "pl@in" --body "$marker"
printed "the message was accepted" "250 2.0.0 Message accepted"
check "swaks signs in with AUTH LOGIN; STARTTLS is not offered, so the dialogue stays plain" \
  timeout 30 swaks --server 127.0.0.1:25 --to alice@home.lan --auth LOGIN --auth-user carol --auth-password l0gin -tlso
check "swaks holds the dialogue over implicit TLS" timeout 30 swaks --server 127.0.0.1:465 --tlsc --to alice@home.lan
check "SMTP events: PLAIN sign-in" has "$smtp" 'username=\"bob\" password=\"pl@in\" accepted=true'
check "SMTP events: LOGIN sign-in" has "$smtp" 'username=\"carol\" password=\"l0gin\" accepted=true'
check "SMTP events: the submitted message is hashed" \
  grep -qE 'from=\\"\\u003cbob@example.org\\u003e\\" recipients=\[\\"\\u003calice@home.lan\\u003e\\"\] bytes=[0-9]+ sha256=[0-9a-f]{64} delivered=false' "$smtp"
check "SMTP events: the message text is never stored" bash -c "! grep -qF '$marker' $smtp $work/smtp-tls-465"
check "SMTP events: the TLS session" has "$work/smtp-tls-465" "Submitted a message to the mail decoy"

echo "== NTP"
serve ntp udp 123
ntp=$work/ntp-udp-123
# sntp takes the reply and refuses to set a clock from an unsynchronized server.
check "sntp gets the server's answer" bash -c 'timeout 20 sntp -t 3 127.0.0.1 2>&1 | grep -q "stratum too high"'
check "NTP events: the time request" has "$ntp" "client request; poll_exponent="
check "a client request is answered" udp_answers 123 '\x23\x00\x06\xec' 44
check "a mode 6 read-variables query is not answered" udp_silent 123 '\x1e\x02\x00\x07' 8
check "a mode 7 monitor-list query is not answered" udp_silent 123 '\x1f\x00\x03\x2a' 4
check "NTP events: mode 6 read variables" has "$ntp" "NTPv3 mode=6 opcode=2 sequence=7"
check "NTP events: mode 7 monitor list" has "$ntp" "Requested the time service's recent client list"

echo "== Apple remote management"
serve apple-remote-desktop tcp 3283
serve apple-remote-desktop udp 3283
ard_tcp=$work/apple-remote-desktop-tcp-3283
ard_udp=$work/apple-remote-desktop-udp-3283
check "a TCP client is disconnected after sending" \
  timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/3283; printf 0123456789 >&3; cat <&3 >/dev/null'
printf 'probe' >/dev/udp/127.0.0.1/3283
check "ARD events: TCP data" has "$ard_tcp" "input_bytes=10; protocol=opaque"
check "ARD events: UDP probe" has "$ard_udp" "Probed an Apple remote-management port"

echo "== nmap -sV"
check "nmap scans the TCP decoys" timeout 200 nmap -Pn -n -sV -p 21,25,1883,3283 127.0.0.1
printed "nmap names FTP" "21/tcp   open  ftp           vsftpd 3.0.5"
printed "nmap names SMTP" "25/tcp   open  smtp          Postfix smtpd"
printed "nmap names MQTT" "1883/tcp open  mqtt"
printed "nmap finds Apple remote management" "3283/tcp open"
check "nmap names NTP" bash -c 'timeout 100 nmap -Pn -n -sU -sV -p 123 127.0.0.1 | grep -q "123/udp open  ntp     NTP v4 (unsynchronized)"'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
