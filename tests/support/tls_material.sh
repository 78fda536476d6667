#!/bin/sh
# Test certificates and keys, made in the current folder with the openssl
# command: a client CA with server and client certificates, an intermediate CA
# under it with a server and a client certificate of its own (client2.chain
# holds the client's followed by the intermediate), a foreign CA with a client
# ("intruder"), and key variants (RSA, SEC 1, public only, encrypted).
set -e
cat > x.cnf <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[server_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[client_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
EOF
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
root() { openssl req -x509 -new -config x.cnf -extensions ca_ext -key "$1.key" -subj "/CN=$1" -days 2 -out "$1.pem"; }
# issue NAME ISSUER EXTENSIONS
serial=100
issue() {
  serial=$((serial + 1))
  openssl req -new -config x.cnf -key "$1.key" -subj "/CN=$1" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$serial" -days 2 \
    -extfile x.cnf -extensions "$3" -out "$1.pem" 2>/dev/null
}
for k in ca inter foreign server server2 client client2 intruder other; do key $k.key; done
root ca; root foreign
issue inter ca ca_ext
issue server ca server_ext
issue server2 inter server_ext
issue client ca client_ext
issue client2 inter client_ext
issue intruder foreign client_ext
openssl genrsa -traditional -out rsa.key 2048 2>/dev/null
issue rsa ca server_ext
openssl ec -in server.key -out server.sec1 2>/dev/null
openssl pkey -in server.key -pubout -out server.pub
openssl pkcs8 -topk8 -in server.key -passout pass:secret -out server.enc
openssl x509 -in server.pem -text > server.text
openssl x509 -in client.pem -outform DER -out client.der
openssl x509 -in client2.pem -outform DER -out client2.der
cat client2.pem inter.pem > client2.chain
