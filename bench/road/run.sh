#!/bin/bash
# The page road measured against nginx, everything on 127.0.0.1 in a
# temporary folder that goes away at the end.
#
# One nginx holds three servers: the origin (static files, the hashed login
# answered with a 302 and a cookie), a reverse proxy to it, and a reverse
# proxy whose Lua body filter captures the page and runs one gsub over it.
# A copy of the release bundle runs against the origin.
#
#   bench/road/run.sh [road|scripts|state|sessions|costs|all|smoke]
#
# road (the default): latency of the four roads and tarnwick's CPU per page;
# scripts, state, sessions: one of the side-by-side page costs; costs: all
# three; all: everything; smoke: everything once at its smallest, for the
# tests that keep these commands working (its figures mean nothing). The
# build directory is build-rel beside this tree (RelWithDebInfo, no
# sanitizers), or $TARNWICK_BENCH_BUILD.
#
# nginx-light and its Lua module come from Debian; as root the script installs
# them with apt-get (Debian starts the system nginx on installing it, where a
# service manager runs). tools/test runs the smoke run after the tests.
set -euo pipefail

what=${1:-road}
case $what in road | scripts | state | sessions | costs | all | smoke) ;; *)
    echo "usage: $0 [road|scripts|state|sessions|costs|all|smoke]" >&2
    exit 2
    ;;
esac
tree=$(cd "$(dirname "$0")/../.." && pwd)
build=${TARNWICK_BENCH_BUILD:-$tree/build-rel}
modules=/usr/share/nginx/modules
for program in bench_road_latency bench_page_costs bench_socket_floor bundle/bin/tarnwick; do
    if [ ! -x "$build/$program" ]; then
        echo "$build/$program is missing: cmake -S $tree -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $build -j6" >&2
        exit 1
    fi
done

if [ ! -x /usr/sbin/nginx ] || [ ! -f $modules/ngx_http_lua_module.so ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "run first: sudo apt-get install --no-install-recommends nginx-light libnginx-mod-http-lua" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx-light libnginx-mod-http-lua >/dev/null
fi

work=$(mktemp -d /tmp/tarnwick-road-XXXXXX)
# The nginx workers may run as another user: they read the files below.
chmod 755 "$work"
tarnwick_pid=
floor_pid=
cleanup() {
    if [ -n "$floor_pid" ]; then kill "$floor_pid" 2>/dev/null || true; fi
    if [ -n "$tarnwick_pid" ] && kill -INT "$tarnwick_pid" 2>/dev/null; then
        for _ in $(seq 50); do kill -0 "$tarnwick_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$tarnwick_pid" 2>/dev/null || true
        wait "$tarnwick_pid" 2>/dev/null || true
    fi
    if [ -f "$work/nginx.pid" ]; then
        nginx_pid=$(cat "$work/nginx.pid")
        kill -QUIT "$nginx_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nginx_pid" 2>/dev/null || true
    fi
    if [ -n "${TARNWICK_BENCH_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A command substitution cannot add to $taken: the caller does.
taken=" "
free_port() {
    local port
    while :; do
        # Below the kernel's range of ephemeral ports (32768 up, by default),
        # so that no outgoing connection takes the port between this look
        # and the server's bind.
        port=$(shuf -i 20000-32000 -n 1)
        case $taken in *" $port "*) continue ;; esac
        listening "$port" || break
    done
    echo "$port"
}
wait_listening() {
    for _ in $(seq 200); do listening "$1" && return 0; sleep 0.05; done
    echo "nothing listens on 127.0.0.1:$1" >&2
    return 1
}
origin=$(free_port)
taken="$taken$origin "
proxy=$(free_port)
taken="$taken$proxy "
lua=$(free_port)
taken="$taken$lua "

# The origin's pages: those of tests/support's playable game, Hero in
# ascension 7 on day 3, and Hero1..Hero16 for the sessions figure, picked by
# the session cookie; a 28 KB main page.
www=$work/www
mkdir -p "$www" "$work/nginx-temp"
charpane() {
    printf '%s' "<html><a target=mainpane href=\"charsheet.php\"><b>$1</b></a><script>var turnsplayed = 1,234;
var turnsthisrun = 34;
var rollover = 1700000000;
var pwdhash = \"0123abcd\";</script></html>"
}
status() { printf '{"status":{"turnsthisrun":"34","name":"%s"},"inventory":{"1":"2","25":3}}' "$1"; }
charpane Hero >"$www/charpane.html"
status Hero >"$www/api.json"
for n in $(seq 16); do
    charpane "Hero$n" >"$www/charpane-$n.html"
    status "Hero$n" >"$www/api-$n.json"
done
printf '%s' '<table><tr><td align=right><a href=x>Ascensions:</a></td><td><b>6</b></td></tr><tr><td align=right>Days Played (this run):</td><td><b>3</b></td></tr><tr><td align=right>Days Played (total):</td><td><b>900</b></td></tr><tr><td align=right>Sign:</td><td><b>Wallaby</b></td></tr></table>' >"$www/charsheet.html"
{
    printf '%s\n' "<html><head><title>Main Map</title></head><body><div style='overflow: auto'><center><table>"
    for n in $(seq 316); do
        printf '<tr><td><a href="adventure.php?snarfblat=%d">The Haunted Pantry</a> - %d turns</td></tr>\n' "$n" "$n"
    done
    printf '%s\n' "</table></center></div></body></html>"
} >"$www/main.html"

cat >"$work/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
load_module $modules/ndk_http_module.so;
load_module $modules/ngx_http_lua_module.so;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    default_type text/html;
    absolute_redirect off;
    client_body_temp_path $work/nginx-temp/body;
    proxy_temp_path $work/nginx-temp/proxy;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;

    map \$arg_bench \$bench_session { default abc123def; ~^([0-9]+)\$ bench\$1; }
    map \$cookie_PHPSESSID \$bench_character { default ""; ~^bench([0-9]+)\$ -\$1; }

    server {
        listen 127.0.0.1:$origin;
        root $www;
        location = /login.php {
            if (\$request_method = POST) {
                add_header Set-Cookie "PHPSESSID=\$bench_session; path=/";
                return 302 /main.php;
            }
            return 404;
        }
        location = /api.php { default_type application/json; try_files /api\$bench_character.json =404; }
        location = /charpane.php { try_files /charpane\$bench_character.html =404; }
        location = /charsheet.php { try_files /charsheet.html =404; }
        location = /main.php { try_files /main.html =404; }
    }
    server {
        listen 127.0.0.1:$proxy;
        location / { proxy_pass http://127.0.0.1:$origin; }
    }
    server {
        listen 127.0.0.1:$lua;
        location / {
            proxy_pass http://127.0.0.1:$origin;
            header_filter_by_lua_block { ngx.header.content_length = nil }
            body_filter_by_lua_block {
                local parts = ngx.ctx.parts or {}
                ngx.ctx.parts = parts
                parts[#parts + 1] = ngx.arg[1]
                if ngx.arg[2] then
                    ngx.arg[1] = string.gsub(table.concat(parts), "</body>", "<!-- filtered --></body>")
                else
                    ngx.arg[1] = nil
                end
            }
        }
    }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" -g "daemon on;"
for port in $origin $proxy $lua; do wait_listening "$port"; done

# run_road [rounds] [pages per round] [cpu pages]
run_road() {
    # Chosen only now: the page costs' staged programs take ports of their own.
    tarnwick=$(free_port)
    # A copy of the bundle, so that its logs and caches stay in the folder; a
    # game-data stamp from the future, so that it downloads nothing.
    cp -r "$build/bundle" "$work/tarnwick"
    mkdir -p "$work/tarnwick/Resources/cache/data" "$work/data"
    printf '%s' '("tarnwick/2.17b-vostel",2099-01-01 00:00:00 UTC)' >"$work/tarnwick/Resources/cache/data/last_update"
    env -u TARNWICK_FAKE_LATENCY HOME="$work" TARNWICK_PORT="$tarnwick" TARNWICK_SERVER="http://127.0.0.1:$origin/" \
        TARNWICK_DIRECTORY="$work/data" TARNWICK_UPDATE_SERVER=http://127.0.0.1:9/ \
        TARNWICK_DATA_FALLBACK_SERVER=http://127.0.0.1:9/ TARNWICK_SCRIPT_FALLBACK_SERVER=http://127.0.0.1:9/ \
        ${TARNWICK_BENCH_WRAP:-} "$work/tarnwick/bin/tarnwick" </dev/null >"$work/tarnwick.out" 2>&1 &
    tarnwick_pid=$!
    wait_listening "$tarnwick"
    # The staged scripts were copied just now, and a script changed in the
    # last two seconds is read and compiled anew on every run, as an edit in
    # progress would be. A player's scripts are long settled.
    sleep 2.1
    local workers floor
    workers=$(pgrep -d, -P "$(cat "$work/nginx.pid")")
    floor=$(free_port)
    "$build/bench_socket_floor" "$floor" "$origin" &
    floor_pid=$!
    wait_listening "$floor"
    "$build/bench_road_latency" "$origin" "$proxy" "$lua" "$tarnwick" "$tarnwick_pid" "${1:-5}" "${2:-60}" \
        "${3:-500}" "$workers" "$floor" "$floor_pid"
    kill "$floor_pid"
    wait "$floor_pid" 2>/dev/null || true
    floor_pid=
}

case $what in
road) run_road ;;
scripts | state | sessions) "$build/bench_page_costs" "http://127.0.0.1:$origin/" "$what" ;;
costs) "$build/bench_page_costs" "http://127.0.0.1:$origin/" all ;;
all)
    "$build/bench_page_costs" "http://127.0.0.1:$origin/" all
    run_road
    ;;
smoke)
    "$build/bench_page_costs" "http://127.0.0.1:$origin/" smoke
    run_road 1 2 5
    ;;
esac
