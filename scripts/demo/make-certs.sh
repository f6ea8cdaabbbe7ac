#!/usr/bin/env bash
# Makes a demo certificate authority and a server certificate for 127.0.0.1,
# localhost and any further loopback addresses given, signed by it, in the
# folder given (created private).
#   make-certs.sh DIR [ADDRESS...]  ->  DIR/ca.crt DIR/server.crt DIR/server.key
set -euo pipefail
dir=${1:?usage: make-certs.sh DIR [ADDRESS...]}
shift
names="IP:127.0.0.1,DNS:localhost"
for a in "$@"; do
  [[ $a =~ ^127(\.[0-9]{1,3}){3}$ ]] || { echo "make-certs.sh: $a is not a loopback address" >&2; exit 2; }
  # Also as a DNS name: the Remote Desktop client matches the host it was
  # given against the names of the certificate.
  [ "$a" = 127.0.0.1 ] || names+=",IP:$a"
  names+=",DNS:$a"
done
mkdir -p "$dir"
chmod 700 "$dir"
umask 077
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 \
  -subj "/CN=Zantro demo CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
  -subj "/CN=127.0.0.1" >/dev/null 2>&1
cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$names
EXT
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
  -out server.crt -days 30 -extfile server.ext >/dev/null 2>&1
rm -f server.csr server.ext ca.srl
# The CA key is not needed once the server certificate exists.
rm -f ca.key
