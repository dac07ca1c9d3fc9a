#!/bin/sh
# Regenerates the certificate, request and PKCS#12 fixtures with the openssl
# command line. Run from this folder; the outputs are committed.
set -e
SM2ID="distid:1234567812345678"
subj_rsa="/C=CN/O=Test Org/CN=RSA Test CA"
subj_sm2="/C=CN/O=Test Org/CN=SM2 Test CA"
subj_p256="/C=CN/O=Test Org/CN=P256 Test CA"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -out x_rsa_key.der
openssl genpkey -algorithm SM2 -outform DER -out x_sm2_key.der
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out x_p256_key.der

openssl req -new -x509 -days 3650 -key x_rsa_key.der -keyform DER -sha256 -subj "$subj_rsa" \
  -addext "keyUsage=critical,digitalSignature,keyCertSign" -outform DER -out x_rsa_cert.der
openssl req -new -x509 -days 3650 -key x_sm2_key.der -keyform DER -sm3 -sigopt "$SM2ID" -subj "$subj_sm2" \
  -addext "keyUsage=digitalSignature,keyEncipherment" -outform DER -out x_sm2_cert.der
openssl req -new -x509 -days 3650 -key x_p256_key.der -keyform DER -sha256 -subj "$subj_p256" \
  -addext "keyUsage=digitalSignature" -outform DER -out x_p256_cert.der

# The same keys as PKCS#8 PrivateKeyInfo.
for k in rsa sm2 p256; do
  openssl pkcs8 -topk8 -nocrypt -inform DER -in x_${k}_key.der -outform DER -out x_${k}_p8.der
done

# The P-256 key with explicit curve parameters.
openssl ec -inform DER -in x_p256_key.der -param_enc explicit -outform DER -out x_p256_explicit.der
openssl pkcs8 -topk8 -nocrypt -inform DER -in x_p256_explicit.der -outform DER -out x_p256_explicit_p8.der
rm -f x_p256_explicit.der

# An SM2 issuer certificate for the key that signs the local CA's certificates.
openssl req -new -x509 -days 3650 -key x_sm2_key.der -keyform DER -sm3 -sigopt "$SM2ID" -subj "$subj_sm2" \
  -addext "keyUsage=critical,digitalSignature,keyCertSign" -outform DER -out x_sm2_ca.der
# A P-256 issuer certificate for the same purpose.
openssl req -new -x509 -days 3650 -key x_p256_key.der -keyform DER -sha256 -subj "$subj_p256" \
  -addext "keyUsage=critical,digitalSignature,keyCertSign" -outform DER -out x_p256_ca.der

# A 4096-bit RSA certificate: a 512-byte signature.
openssl req -new -x509 -days 3650 -newkey rsa:4096 -nodes -keyout x_rsa4096_key.pem -sha256 -subj "/CN=RSA 4096" \
  -outform DER -out x_rsa4096_cert.der
rm -f x_rsa4096_key.pem

# Requests made by OpenSSL, read and verified by ours.
openssl req -new -key x_rsa_key.der -keyform DER -sha256 -subj "/C=CN/CN=rsa request" -outform DER -out x_rsa_req.der
openssl req -new -key x_sm2_key.der -keyform DER -sm3 -sigopt "$SM2ID" -subj "/C=CN/CN=sm2 request" -outform DER \
  -out x_sm2_req.der

# A user certificate under the RSA CA for the PKCS#12 files.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out x_user_key.pem
openssl req -new -key x_user_key.pem -subj "/C=CN/CN=user" -out x_user.csr
printf 'keyUsage=digitalSignature,keyEncipherment\n' > x_user.ext
openssl x509 -req -in x_user.csr -CA x_rsa_cert.der -CAform DER -CAkey x_rsa_key.der -CAkeyform DER \
  -set_serial 7 -days 365 -sha256 -extfile x_user.ext -out x_user_cert.pem
# A version-1 certificate: x509 -req without extensions writes no version field.
openssl req -new -key x_user_key.pem -subj "/C=CN/CN=v1 user" -out x_v1.csr
openssl x509 -req -in x_v1.csr -CA x_rsa_cert.der -CAform DER -CAkey x_rsa_key.der -CAkeyform DER \
  -set_serial 0x0A0B0C -days 3650 -sha256 -outform DER -out x_v1_cert.der
openssl x509 -in x_v1_cert.der -inform DER -noout -pubkey | openssl pkey -pubin -outform DER -out x_v1_spki.der
rm -f x_v1.csr
openssl x509 -in x_rsa_cert.der -inform DER -out x_ca_cert.pem
openssl x509 -in x_user_cert.pem -outform DER -out x_user_cert.der
for k in sm2 p256; do
  openssl pkey -in x_${k}_key.der -inform DER -out x_${k}_key.pem
  openssl x509 -in x_${k}_cert.der -inform DER -out x_${k}_cert.pem
done

openssl pkcs12 -export -inkey x_user_key.pem -in x_user_cert.pem -certfile x_ca_cert.pem -passout pass:secret \
  -out p12_default.p12
openssl pkcs12 -export -legacy -certpbe PBE-SHA1-3DES -inkey x_user_key.pem -in x_user_cert.pem \
  -certfile x_ca_cert.pem -passout pass:secret -out p12_legacy.p12
openssl pkcs12 -export -inkey x_sm2_key.pem -in x_sm2_cert.pem -passout pass:secret -out p12_sm2.p12
openssl pkcs12 -export -inkey x_p256_key.pem -in x_p256_cert.pem -passout pass:secret -out p12_p256.p12
openssl pkcs12 -export -inkey x_user_key.pem -in x_user_cert.pem -passout pass: -out p12_empty_pw.p12
openssl pkcs12 -export -inkey x_user_key.pem -in x_user_cert.pem -passout "pass:pässwörd" -out p12_nonascii.p12
# Signed data made by OpenSSL without and with signed attributes.
printf 'signed by openssl' > x_msg.txt
openssl x509 -in x_rsa_cert.der -inform DER -out x_rsa_cert.pem
openssl pkey -in x_rsa_p8.der -inform DER -out x_rsa_key.pem
openssl cms -sign -binary -nodetach -noattr -md sha256 -signer x_rsa_cert.pem -inkey x_rsa_key.pem -in x_msg.txt \
  -outform DER -out p7_openssl_noattr.der
openssl cms -sign -binary -nodetach -md sha256 -signer x_rsa_cert.pem -inkey x_rsa_key.pem -in x_msg.txt \
  -outform DER -out p7_openssl_attr.der
rm -f x_msg.txt x_rsa_cert.pem x_rsa_key.pem
rm -f x_user.csr x_user.ext

# PKCS#8 keys under the PKCS#5 v1.5 schemes (DES and RC2 need the legacy provider).
openssl pkcs8 -topk8 -nocrypt -in x_p256_key.der -inform DER -outform DER -out x_p8_pbes1_plain.der
for scheme in md5_des:PBE-MD5-DES md5_rc2:PBE-MD5-RC2-64 sha1_rc2:PBE-SHA1-RC2-64; do
  openssl pkcs8 -topk8 -v1 "${scheme#*:}" -in x_p256_key.der -inform DER -outform DER \
    -out "x_p8_pbes1_${scheme%%:*}.der" -passout pass:secret -provider legacy -provider default
done
