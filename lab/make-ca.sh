#!/bin/sh
# make-ca.sh DIR [IP...]: a lab certificate authority and a server certificate it
# signs, valid for 127.0.0.1, localhost and each further IP given (the namespace
# lab passes its cloud address).
#   DIR/ca.pem          the CA certificate (what the client trusts, TRELK_CA_FILE)
#   DIR/server.pem      the server certificate, DIR/server.key its key
# The CA key is removed once the server certificate is signed.
set -eu
dir=$1
shift
sans=IP:127.0.0.1,DNS:localhost
for ip in "$@"; do sans="$sans,IP:$ip"; done
mkdir -p "$dir"
cd "$dir"
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 30 -subj "/CN=trelk lab CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj "/CN=trelk lab cloud" 2>/dev/null
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$sans" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.pem -days 30 -extfile server.ext 2>/dev/null
rm -f ca.key server.csr server.ext ca.srl
chmod 644 ca.pem server.pem
