#!/bin/sh
# Regenerates the test-only certificate authority and server certificates used by the fake
# HTTPS server. Run once; the output is committed. Nothing here protects anything real.
set -eu
cd "$(dirname "$0")"
days=9000

# The authority is kept when it exists, so re-issuing a leaf never invalidates the others.
if [ ! -f ca.key ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days $days \
    -subj "/CN=Zorv Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
fi

make_leaf() {
  name=$1
  san=$2
  openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$san" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" \
    -days $days -extfile "$name.ext"
  rm -f "$name.csr" "$name.ext"
}

# The names the tests pin and map: every service placeholder host under zorv.example (one and two
# labels deep), the resolver addresses the health probe targets by address, plus plain loopback.
make_leaf server "DNS:api.zorv.example,DNS:cdn.zorv.example,DNS:*.zorv.example,DNS:*.cdn.zorv.example,DNS:localhost,IP:127.0.0.1,IP:1.1.1.1,IP:1.0.0.1"

[ "${1:-}" = "--leaf-only" ] && { rm -f ca.srl; exit 0; }

# A certificate no trusted authority signed, for the accept-any-certificate cases.
openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem -days $days \
  -subj "/CN=api.zorv.example" -addext "subjectAltName=DNS:api.zorv.example,IP:127.0.0.1"
rm -f ca.srl
