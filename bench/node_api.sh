#!/usr/bin/env bash
# Management API benchmark on loopback (not a test).
#
# 1. wrk GETs /api/node/accounts?scope=all as a signed-in administrator on a
#    node holding ACCOUNTS accounts (default 2,000), a quarter of them with a
#    live quota window; the same at a tenth of the accounts, to show the cost
#    grows with the reply and not with queries per account.
# 2. POST /api/node/accounts with a sync of 1,000 entries: first new
#    accounts (inserts), then the same entries again (merges), by curl.
#
# Usage: bench/node_api.sh [seconds=10] [connections=4] [sync_rounds=5]
# VORN_BIN: the node binary (default build/vorn-node-v2).
set -euo pipefail
cd "$(dirname "$0")/.."

SECS=${1:-10}
CONNS=${2:-4}
SYNC_ROUNDS=${3:-5}
ACCOUNTS=${ACCOUNTS:-2000}
VORN_BIN=${VORN_BIN:-$PWD/build/vorn-node-v2}
for t in wrk sqlite3 curl python3 sha256sum; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done
[ -x "$VORN_BIN" ] || { echo "no node binary at $VORN_BIN" >&2; exit 1; }

WORK_PREFIX=vorn-nodeapi-bench
. bench/lib.sh  # the script has changed to the repository root

PORT=$(free_port)
DB=$WORK/vorn.db
SID=$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')
HASH=$(printf '%s' "$SID" | sha256sum | cut -d' ' -f1)

"$VORN_BIN" -port "$PORT" -db "$DB" -node-id bench-node -log-requests=false -center-base http://127.0.0.1:9 \
  >"$WORK/node.log" 2>&1 &
PIDS+=($!)
wait_port "$PORT"

# Accounts with every credential filled, so masking is part of the cost.
seed() {
  local n=$1 now
  now=$(date +%s)
  sqlite3 -batch -cmd '.timeout 5000' "$DB" <<EOF
DELETE FROM ranklist_quota; DELETE FROM accounts; DELETE FROM node_sessions; DELETE FROM node_users;
INSERT INTO node_users (id, username, password_hash, role, created_at) VALUES (1, 'admin', 'x', 'admin', $now),
  (2, 'user', 'x', 'user', $now);
INSERT INTO node_sessions VALUES ('$HASH', 1, $now, $((now + 86400)), $now);
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < $n)
INSERT INTO accounts (xcx_openid, openid, owner_user_id, userid, nickname, token, msdktoken, user_key, access_token,
                      game_roleid, remark, created_at, updated_at)
SELECT 'xcx-bench-' || i, 'open-' || i, 1 + (i % 2), 'uid-' || i, '昵称' || i, 'token-secret-' || i,
       'msdk-secret-' || i, 'ukey-secret-' || i, 'access-secret-' || i, 'role-' || i, 'remark ' || i, $now, $now
FROM seq;
INSERT INTO ranklist_quota (account_id, window_start, used, updated_at)
SELECT id, $now - 60, id % 50, $now FROM accounts WHERE id % 4 = 0;
EOF
}

list_run() {
  local n=$1
  seed "$n"
  local bytes
  bytes=$(curl -s -H "Cookie: vorn_sid=$SID" "http://127.0.0.1:$PORT/api/node/accounts?scope=all" | wc -c)
  echo "== GET /api/node/accounts?scope=all, $n accounts, reply $bytes bytes, $CONNS connections, ${SECS}s"
  wrk -t1 -c"$CONNS" -d"${SECS}s" --latency -H "Cookie: vorn_sid=$SID" \
    "http://127.0.0.1:$PORT/api/node/accounts?scope=all" | grep -E 'Latency|50%|99%|Requests/sec|Non-2xx'
}

list_run $((ACCOUNTS / 10))
list_run "$ACCOUNTS"

python3 - "$WORK" <<'EOF'
import json, sys
work = sys.argv[1]
for r in range(100):
    entries = [{"xcx_openid": f"sync-{r}-{i}", "openid": f"sync-open-{r}-{i}", "nickname": f"n{i}",
                "token": f"tok-{r}-{i}-secret", "remark": "from the browser"} for i in range(1000)]
    with open(f"{work}/sync-{r}.json", "w") as f:
        json.dump({"accounts": entries}, f)
EOF

sync_once() {
  curl -s -o "$WORK/sync.out" -w '%{time_total}\n' -H "Cookie: vorn_sid=$SID" -H 'Content-Type: application/json' \
    --data-binary @"$1" "http://127.0.0.1:$PORT/api/node/accounts"
  grep -q '"saved":1000' "$WORK/sync.out" || { echo "sync failed: $(cat "$WORK/sync.out")" >&2; exit 1; }
}

seed "$ACCOUNTS"
for kind in insert merge; do
  times=()
  for r in $(seq 0 $((SYNC_ROUNDS - 1))); do times+=("$(sync_once "$WORK/sync-$r.json")"); done
  printf '%s\n' "${times[@]}" | python3 -c "
import statistics, sys
t = [float(x) * 1000 for x in sys.stdin if x.strip()]
print(f'== POST /api/node/accounts, 1000 entries ($kind): median {statistics.median(t):.1f} ms, min {min(t):.1f} ms, max {max(t):.1f} ms over {len(t)} runs')
"
done
