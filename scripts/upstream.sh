# An HTTPS update server of signed packages on 127.0.0.1: the demo's steps and the check of the
# systemd unit (check-unit-steps) source this file.
# shellcheck shell=bash
#
# The sourcing script sets DIR (everything is made inside it and the working directory is DIR),
# BIN (where ulvo-package-writer is) and a function fail MESSAGE that ends it; it stops what
# `start` started with stop_started on every path (trap stop_started EXIT).

# Started processes, stopped in reverse order on every path.
started_pids=()
stop_started() {
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${started_pids[i]}" 2>/dev/null || true
    wait "${started_pids[i]}" 2>/dev/null || true
  done
  started_pids=()
}

# start NAME COMMAND...: runs the command in the background, its output in NAME.out, and records
# its pid (exec: the pid is the program's own, not a subshell's).
start() {
  local name="$1"
  shift
  (exec "$@" >"$DIR/$name.out" 2>&1) &
  started_pids+=("$!")
}

# A loopback port nobody listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

fetch() { curl -sSf --cacert "$DIR/pki/ca.pem" --max-time 10 "$@"; }

# make_ca NAME SUBJECT: a self-signed EC CA certificate and key in pki/.
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "$2" \
    -keyout "pki/$1.key" -out "pki/$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# issue NAME SUBJECT CA EXTENSIONS: an EC certificate and key in pki/, issued by CA.
issue() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "$2" \
    -keyout "pki/$1.key" -out "pki/$1.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\n%s\n' "$4" >"pki/$1.ext"
  openssl x509 -req -in "pki/$1.csr" -CA "pki/$3.pem" -CAkey "pki/$3.key" -CAcreateserial \
    -CAserial "pki/$3.srl" -days 2 -extfile "pki/$1.ext" -out "pki/$1.pem" 2>/dev/null
}

# make_server_pki CA-NAME: the CA pki/ca.pem and the certificate pki/server.pem it issued for
# 127.0.0.1, each with its key.
make_server_pki() {
  make_ca ca "/CN=$1" || fail "openssl could not make the CA $1"
  issue server "/CN=127.0.0.1" ca "subjectAltName=IP:127.0.0.1
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth" || fail "openssl could not make the server certificate"
}

# make_package_keys: the two package keys KEY1 and KEY2, and their public points PUBLIC1 and
# PUBLIC2 as the registry holds them (for the sourcing script).
# shellcheck disable=SC2034
make_package_keys() {
  KEY1=$(openssl rand -hex 32)
  KEY2=$(openssl rand -hex 32)
  PUBLIC1=$("$BIN/ulvo-package-writer" --public-key "$KEY1") || fail "no public key"
  PUBLIC2=$("$BIN/ulvo-package-writer" --public-key "$KEY2") || fail "no public key"
}

# make_package LETTER NAME DATE [UTILITY [SIZE]]: packages/LETTER holds the signed package with
# one bases file (padded with zero bytes to SIZE bytes when given), its information files and the
# utility, if any.
make_package() {
  local out="packages/$1"
  mkdir -p "$out/files"
  printf 'demo bases %s, released %s\n' "$1" "$3" >"$out/files/bases.dat"
  if [ -n "${5:-}" ]; then truncate -s "$5" "$out/files/bases.dat"; fi
  local utility=()
  if [ -n "${4:-}" ]; then
    printf '#!/bin/sh\necho "demo update utility %s"\n' "$1" >"$out/$4"
    utility=(--utility "$4")
  fi
  "$BIN/ulvo-package-writer" --out "$out/$2" --key1 "$KEY1" --key2 "$KEY2" --date "$3" \
    --info "$out" "${utility[@]}" "$out/files/bases.dat"
}

# nginx_conf DIR PORT SERVER-BODY: an nginx configuration of its own in DIR, HTTPS on PORT.
nginx_conf() {
  mkdir -p "$1"
  cat >"$1/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 64; }
http {
  access_log $1/access.log;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  server {
    listen 127.0.0.1:$2 ssl;
    ssl_certificate $DIR/pki/server.pem;
    ssl_certificate_key $DIR/pki/server.key;
$3
  }
}
EOF
}

# start_nginx NAME PORT: starts nginx on NAME/nginx.conf and waits until it answers.
start_nginx() {
  start "$1" /usr/sbin/nginx -p "$DIR/$1" -e "$DIR/$1/error.log" -c "$DIR/$1/nginx.conf"
  local pid="${started_pids[-1]}"
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || fail "nginx ($1) ended at start: $(cat "$DIR/$1/error.log" "$DIR/$1.out" 2>/dev/null)"
    if curl -s -o /dev/null --cacert "$DIR/pki/ca.pem" --max-time 2 "https://127.0.0.1:$2/"; then return 0; fi
    sleep 0.1
  done
  fail "nginx ($1) does not answer on port $2"
}

# publish_upstream LETTER: the upstream offers that package alone, information files last.
publish_upstream() {
  local from="packages/$1" to="upstream/update/0"
  mkdir -p "$to/utils"
  find "$to" -maxdepth 2 -type f -delete
  cp "$from"/*.bin "$to/"
  if compgen -G "$from/*.sh" >/dev/null; then cp "$from"/*.sh "$to/utils/"; fi
  cp "$from/info.txt" "$to/info.txt.new" && mv "$to/info.txt.new" "$to/info.txt"
  cp "$from/info2.txt" "$to/info2.txt.new" && mv "$to/info2.txt.new" "$to/info2.txt"
}
