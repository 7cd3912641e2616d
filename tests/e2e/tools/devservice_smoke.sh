#!/usr/bin/env bash
# devservice over real HTTP: accounts, tokens, the configuration, CORS, the
# echo, the archives, fault accounts, and accounts surviving a restart.
#   devservice_smoke.sh DEVSERVICE DIST_DIR
source "$(dirname "$0")/common.sh"
DEVSERVICE=$1
DIST=$2
DATA="$WORK/data"
start_devservice "$DEVSERVICE" "$DATA" "$DIST"
BASE="http://127.0.0.1:$SVC_PORT"

reg=$(json_post /api/register '{"email":"Alice@Example.test","password":"correct horse"}')
expect_match "register answers a token and the user" "$reg" \
  '^\{"token":"[0-9a-f]{64}","user":\{.*"email":"alice@example.test".*\}\}$'
TOKEN=$(token_of "$reg")

expect "register of a taken email" "$(status POST "$BASE/api/register" \
  -d '{"email":"alice@example.test","password":"another one"}')" 409
expect_match "409 carries an error" \
  "$(json_post /api/register '{"email":"alice@example.test","password":"another one"}')" \
  '^\{"error":".+"\}$'
expect "register with a short password" "$(status POST "$BASE/api/register" \
  -d '{"email":"bob@example.test","password":"short"}')" 400
expect "register without a JSON body" "$(status POST "$BASE/api/register" -d 'email=x')" 400

for case in 'alice@example.test|wrong password' 'nobody@example.test|correct horse'; do
  body="{\"email\":\"${case%%|*}\",\"password\":\"${case#*|}\"}"
  expect "login $case" "$(status POST "$BASE/api/login" -d "$body")" 401
  expect_match "login $case error" "$(json_post /api/login "$body")" '^\{"error":".+"\}$'
done
login=$(json_post /api/login '{"email":"alice@example.test","password":"correct horse"}')
expect_match "login answers a token and the user" "$login" \
  '^\{"token":"[0-9a-f]{64}","user":\{.*"email":"alice@example.test".*\}\}$'
TOKEN2=$(token_of "$login")

for t in "$TOKEN" "$TOKEN2"; do
  expect_match "me with a live token" \
    "$(curl -s -H "Authorization: Bearer $t" "$BASE/api/me")" '^\{"user":\{.*"email":"alice@example.test"'
done
for auth in "" "Bearer " "Bearer ${TOKEN}0" "Basic $TOKEN" "$TOKEN"; do
  expect "me with Authorization '$auth'" "$(status GET "$BASE/api/me" -H "Authorization: $auth")" 401
  expect "config with Authorization '$auth'" \
    "$(status GET "$BASE/api/config" -H "Authorization: $auth")" 401
done
expect_match "401 carries an error" "$(curl -s "$BASE/api/config")" '^\{"error":".+"\}$'
expect "GET on login" "$(status GET "$BASE/api/login")" 405
expect "POST on config" "$(status POST "$BASE/api/config" -H "Authorization: Bearer $TOKEN")" 405

config=$(curl -s -H "Authorization: Bearer $TOKEN" "$BASE/api/config")
for want in '^\{"xray":\{' '"outbounds":\[\{"protocol":"vless","settings":\{"vnext":\[\{"address":"[a-z0-9.-]+","port":443,"users":\[\{' \
  '"encryption":"none","flow":"xtls-rprx-vision","id":"[0-9a-f-]{36}"' \
  '"streamSettings":\{"network":"tcp","realitySettings":\{"fingerprint":"[a-z]+","publicKey":"[A-Za-z0-9_-]{43}","serverName":"[a-z.]+","shortId":"[0-9a-f]+"' \
  '"security":"reality"' '\{"protocol":"freedom","tag":"direct"\},\{"protocol":"blackhole"' \
  '"log":\{' '"dns":\{' '"routing":\{' '"inbounds":\['; do
  expect_match "config has $want" "$config" "$want"
done
if grep -q devcoreFault <<<"$config"; then fail "an ordinary account carries a fault"; fi

# CORS: loopback origins only, preflight for the two headers the page sends.
for origin in http://127.0.0.1:47821 http://localhost:5173 http://127.0.0.1; do
  hdrs=$(curl -s -D - -o /dev/null -X OPTIONS -H "Origin: $origin" \
    -H 'Access-Control-Request-Method: POST' \
    -H 'Access-Control-Request-Headers: content-type,authorization' "$BASE/api/login" | tr -d '\r')
  expect_match "preflight from $origin" "$hdrs" '^HTTP/1.1 204'
  expect_match "preflight echoes $origin" "$hdrs" "^Access-Control-Allow-Origin: $origin\$"
  expect_match "preflight allows POST" "$hdrs" '^Access-Control-Allow-Methods: .*POST'
  expect_match "preflight allows the headers" "$hdrs" \
    '^Access-Control-Allow-Headers: Content-Type, Authorization$'
done
hdrs=$(curl -s -D - -o /dev/null -H 'Origin: http://localhost:5173' \
  -H "Authorization: Bearer $TOKEN" "$BASE/api/me" | tr -d '\r')
expect_match "GET from a loopback origin is allowed" "$hdrs" \
  '^Access-Control-Allow-Origin: http://localhost:5173$'
for origin in https://evil.example http://127.0.0.1.evil.example:80 null; do
  hdrs=$(curl -s -D - -o /dev/null -X OPTIONS -H "Origin: $origin" "$BASE/api/login" | tr -d '\r')
  if grep -qi '^Access-Control-Allow' <<<"$hdrs"; then fail "origin $origin was allowed"; else
    echo "ok: origin $origin refused"; fi
done

expect "echo answers the caller" "$(curl -s "$BASE/ip")" 127.0.0.1
for zip in Xray-linux-64.zip wintun-0.14.1.zip; do
  curl -s -o "$WORK/$zip" "$BASE/dist/$zip"
  expect "archive $zip" "$(sha256sum <"$WORK/$zip")" "$(sha256sum <"$DIST/$zip")"
done
for bad in /dist/ /dist/..%2Fdata%2Faccounts.json /dist/.hidden /dist/missing.zip; do
  expect "archive path $bad" "$(status GET "$BASE$bad")" 404
done

# Fault accounts: the local part (up to "+") names the fault.
fault_config() {
  local reg
  reg=$(json_post /api/register "{\"email\":\"$1\",\"password\":\"password1\"}")
  curl -s -H "Authorization: Bearer $(token_of "$reg")" "$BASE/api/config"
}
for fault in nolisten exitfast notun slow sameexit deaf; do
  expect_match "account $fault+1@t" "$(fault_config "$fault+1@t.test")" \
    "\"users\":\\[\\{\"email\":\"devcoreFault:$fault\",\"encryption\":\"none\""
done
expect "badconfig is not JSON" "$(fault_config badconfig@t.test | head -c1)" c
expect "emptyconfig" "$(fault_config emptyconfig@t.test)" '{}'
expect "nullconfig" "$(fault_config nullconfig@t.test)" '{"xray":null}'

# The accounts file: hashed passwords, private, and enough to survive a restart.
expect "accounts file mode" "$(stat -c %a "$DATA/accounts.json")" 600
if grep -q -e 'correct horse' -e "$TOKEN" "$DATA/accounts.json"; then
  fail "a password or a token is stored in clear"
else echo "ok: no password or token in clear"; fi
kill "$SVC_PID"
wait "$SVC_PID" 2>/dev/null || true
start_devservice "$DEVSERVICE" "$DATA" "$DIST"
BASE="http://127.0.0.1:$SVC_PORT"
expect "token valid after a restart" "$(status GET "$BASE/api/me" -H "Authorization: Bearer $TOKEN")" 200
expect "login after a restart" "$(status POST "$BASE/api/login" \
  -d '{"email":"alice@example.test","password":"correct horse"}')" 200
finish
