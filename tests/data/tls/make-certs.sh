#!/bin/sh
# Regenerates the test-only certificate authority and server certificates used by the fake
# HTTPS server. Run once; the output is committed. Nothing here protects anything real.
set -eu
cd "$(dirname "$0")"
days=9000

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days $days \
  -subj "/CN=Zorv Test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"

make_leaf() {
  name=$1
  san=$2
  openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$san" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" \
    -days $days -extfile "$name.ext"
  rm -f "$name.csr" "$name.ext"
}

# The names the tests pin and map: the gateway-style and CDN-style hosts, plus plain loopback.
make_leaf server "DNS:api.zorv.example,DNS:cdn.zorv.example,DNS:localhost,IP:127.0.0.1"

# A certificate no trusted authority signed, for the accept-any-certificate cases.
openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem -days $days \
  -subj "/CN=api.zorv.example" -addext "subjectAltName=DNS:api.zorv.example,IP:127.0.0.1"
rm -f ca.srl
