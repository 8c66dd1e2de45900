# The shared set-up of the benches that run the real hub beside an OpenSSH
# device, sourced by them once they have set `bench` (their name), `root`,
# `hub`, `hub_port`, `ns` (the device's network namespace), `veth` (a short
# prefix for its link's two ends) and `device` (its address: the second of a
# /30 of 198.51.100.0/24, the machine's end taking the first; benches that
# may run at once each have a /30 of their own, or one's traffic reaches the
# other's device). As root.
#
# It leaves: `work` (a scratch folder removed at the end), `d` (the device's
# files; its user's home is $d/home), `ssh_opts` and $work/client_key for
# ssh, scp and sftp as the device's user "bench", `hub_pid`, `token` (a
# login token), `dev` (the device's id, its password stored and host key
# accepted), and `gql QUERY [VARIABLES]` / `field ANSWER PATH` for the API.
# Everything it started is stopped on exit; pids in `bench_pids` first.

last=${device##*.}
subnet=${device%.*}.$((last - 2))/30
host_side=${device%.*}.$((last - 1))
work=$(mktemp -d "/tmp/pelko-$bench.XXXXXX")
chmod 0755 "$work"
eval "$(bash "$root/scripts/test-db" start)"
hub_pid=
sshd_pid=
# Programs of the bench's own, ended first (some may be started before).
bench_pids=(${bench_pids[@]+"${bench_pids[@]}"})
finish() {
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$hub_pid" ] && kill -TERM "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null || true
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip link del "$veth-host" 2>/dev/null || true
  bash "$root/scripts/test-db" stop "$PELKO_TEST_PG_DIR" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
echo "load before the run: $(uptime)"

# The device: a namespace behind a veth pair, sshd in a mount namespace of
# its own over a private copy of the machine's /etc that holds its accounts.
# The whole folder is bound, not single files over the machine's: the
# machine's tools replace an account file by a rename (useradd, chpasswd),
# which would leave a file's bind on the old one and the device without its
# user.
! ip route show to "$subnet" | grep -q . ||
  { echo "$bench: $subnet is routed already (another bench running?)" >&2; exit 1; }
ip netns add "$ns"
ip link add "$veth-host" type veth peer name "$veth-dev"
ip link set "$veth-dev" netns "$ns"
ip addr add "$host_side/30" dev "$veth-host"
ip link set "$veth-host" up
ip netns exec "$ns" ip addr add "$device/30" dev "$veth-dev"
ip netns exec "$ns" ip link set "$veth-dev" up
ip netns exec "$ns" ip link set lo up
d=$work/sshd
mkdir -p "$d/keys" "$d/home"
ssh-keygen -q -N '' -t ed25519 -f "$d/host_ed25519"
ssh-keygen -q -N '' -t ecdsa -f "$d/host_ecdsa"
ssh-keygen -q -N '' -t ed25519 -f "$work/client_key"
cp "$work/client_key.pub" "$d/keys/bench"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
cp -a /etc "$d/etc"
echo "bench:x:20100:20100::$d/home:/bin/sh" >> "$d/etc/passwd"
echo "bench:$(openssl passwd -6 "$password"):19000:0:99999:7:::" >> "$d/etc/shadow"
echo "bench:x:20100:" >> "$d/etc/group"
chown 20100:20100 "$d/home"
printf 'auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\npassword required pam_deny.so\n' > "$d/etc/pam.d/sshd"
cat > "$d/sshd_config" <<CONF
Port 22
ListenAddress $device
HostKey $d/host_ecdsa
HostKey $d/host_ed25519
PidFile $d/sshd.pid
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
PubkeyAuthentication yes
AuthorizedKeysFile $d/keys/%u
StrictModes no
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
mkdir -p /run/sshd
ip netns exec "$ns" unshare -m --propagation private sh -c \
  "mount --bind $d/etc /etc && exec /usr/sbin/sshd -D -f $d/sshd_config -E $d/sshd.log" &
sshd_pid=$!
disown "$sshd_pid"
for _ in $(seq 1 200); do
  grep -q 'Server listening' "$d/sshd.log" 2>/dev/null && break
  sleep 0.05  # sshd starting up
done
# The hub's SSH client (libssh) agrees on curve25519-sha256 and, on a
# processor with AES instructions, AES-GCM; OpenSSH left to itself picks
# sntrup761x25519, the dearer exchange, and ChaCha20-Poly1305, so the peer
# is given the same choices.
ssh_opts=(-i "$work/client_key" -o BatchMode=yes -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o KexAlgorithms=curve25519-sha256)
if grep -qw aes /proc/cpuinfo; then
  ssh_opts+=(-o Ciphers=aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com)
fi

# The hub, as bench/run-hub-http starts it.
super=$PELKO_TEST_PG_SUPERUSER_URL
psql -X -q -v ON_ERROR_STOP=1 "$super" <<'SQL'
create database pelko owner pelko_owner;
revoke all on database pelko from public;
grant connect on database pelko to pelko_runtime;
SQL
with_db() { printf '%s\n' "${1/\/postgres\?//$2?}"; }
with_db "$PELKO_TEST_PG_OWNER_URL" pelko > "$work/owner.url"
with_db "$PELKO_TEST_PG_RUNTIME_URL" pelko > "$work/hub.url"
head -c 32 /dev/urandom | base64 > "$work/pelko_key"
chmod 0600 "$work"/*.url "$work/pelko_key"
export PELKO_LISTEN=127.0.0.1:$hub_port
export PELKO_PERMITTED_NETWORKS=127.0.0.0/8
export PELKO_PUBLIC_ORIGIN=http://127.0.0.1:$hub_port
export PELKO_KEY_FILE=$work/pelko_key
PELKO_DATABASE_URL_FILE=$work/owner.url "$hub" migrate
operator_password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$operator_password" |
  PELKO_DATABASE_URL_FILE=$work/hub.url "$hub" operator set bench >/dev/null
PELKO_DATABASE_URL_FILE=$work/hub.url "$hub" > "$work/hub.log" 2> "$work/hub.err" &
hub_pid=$!
for _ in $(seq 1 200); do
  grep -q '"hub started"' "$work/hub.log" 2>/dev/null && break
  kill -0 "$hub_pid" 2>/dev/null || { cat "$work/hub.err" >&2; exit 1; }
  sleep 0.05  # the hub starting up
done

# One GraphQL call: the query and its variables (JSON); the answer's data.
token=
gql() {
  local body answer
  body=$(node -e 'console.log(JSON.stringify({query: process.argv[1], variables: JSON.parse(process.argv[2])}))' "$1" "${2:-{\}}")
  answer=$(curl -s "http://127.0.0.1:$hub_port/graphql" -H 'content-type: application/json' \
    ${token:+-H "authorization: Bearer $token"} --data "$body")
  case "$answer" in *'"errors"'*) echo "$bench: $answer" >&2; exit 1 ;; esac
  printf '%s' "$answer"
}
field() { node -e 'let v=JSON.parse(process.argv[1]).data; for (const k of process.argv[2].split(".")) v=v[k]; console.log(v)' "$1" "$2"; }
token=$(field "$(gql 'mutation($p: String!) { login(input: {username: "bench", password: $p}) { token } }' "{\"p\":\"$operator_password\"}")" login.token)
site=$(field "$(gql 'mutation { createSite(name: "bench", subnet: "'"$subnet"'") { id } }')" createSite.id)
dev=$(field "$(gql "mutation { createDevice(input: {siteId: \"$site\", name: \"device\", host: \"$device\", ssh: {enabled: true, username: \"bench\", auth: PASSWORD}}) { id } }")" createDevice.id)
gql "mutation(\$d: ID!, \$p: String!) { setSshCredential(deviceId: \$d, credential: {password: \$p}) { credentialStored } }" "{\"d\":\"$dev\",\"p\":\"$password\"}" >/dev/null
seen=$(field "$(gql "mutation { testConnection(input: {deviceId: \"$dev\"}) { hostKey { fingerprintSha256 } } }")" testConnection.hostKey.fingerprintSha256)
gql "mutation { acceptHostKey(deviceId: \"$dev\", fingerprintSha256: \"$seen\") { fingerprintSha256 } }" >/dev/null
