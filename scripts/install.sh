#!/usr/bin/env bash
# Installs (or reinstalls) QOR on a Debian host with systemd.
#
# The server role: qor-server and qor in the installation folder (/qor, or the
# QOR_DIR of an existing /etc/qor/install.conf), server.yaml with a random
# token secret, administrator password and agent enrolment key (kept when it
# exists), the system user qor that the server runs as (owning server.yaml
# and the data folder), the unit qor-server.service.
# The agent role: qor-client and qor in the same folder, client.yaml with the
# server's address and enrolment key (kept when it exists), the unit
# qor-client.service (run as root: it drives iptables, ipset and nginx).
# Both: the record /etc/qor/install.conf and /usr/bin/qor.
#
#   curl -fsSL https://UPDATE-SERVER/install.sh | sudo bash -s [WORD]
#
# WORD: install or server (the default: the server role), client (the agent
# role), reinstall (the roles installed), reinstall-server, reinstall-client.
# Environment: QOR_UPDATE_URL (where the programs and version.json are
# fetched; default: the update server this release was published for; HTTPS,
# or plain HTTP to this machine only), QOR_NONINTERACTIVE=1 (ask nothing),
# QOR_OVERWRITE=1 (replace the programs of an existing installation without
# asking), QOR_SERVER_URL and QOR_ENROLL_KEY (the agent's server and
# enrolment key; asked when unset and a terminal is there).
#
# Everything is downloaded and checked against the SHA-256 digests of
# version.json before anything on the host changes. Programs and files are
# replaced by renaming complete files over the old ones, so a failed step
# leaves the previous installation in place; a service that does not come up
# after the replacement is rolled back to its previous program.
#
# The whole script is one block, which bash reads to its end before running
# any of it: a download cut short runs nothing, and a refusal does not leave
# curl writing into a closed pipe.
{
set -euo pipefail
umask 022
PATH="$PATH:/usr/sbin:/sbin"

# Filled in by scripts/release.sh.
DEFAULT_UPDATE_URL="@QOR_DEFAULT_UPDATE_URL@"

RECORD_DIR=/etc/qor
RECORD="$RECORD_DIR/install.conf"
UNIT_DIR=/etc/systemd/system
COMMAND=/usr/bin/qor
SERVICE_USER=qor
# No program of this system comes near this size.
MAX_DOWNLOAD=$((256 * 1024 * 1024))

say() { printf '%s\n' "$*"; }
fail() {
  printf '❌ %s\n' "$*" >&2
  exit 1
}
interactive() { [ "${QOR_NONINTERACTIVE:-}" != 1 ] && [ -r /dev/tty ]; }
ask() { # PROMPT -> the answer read from the terminal
  local answer=""
  printf '%s' "$1" >&2
  read -r answer </dev/tty || answer=""
  printf '%s' "$answer"
}

word="${1:-install}"
case "$word" in
  install | server) roles_wanted=server ;;
  client | install-client) roles_wanted=client ;;
  reinstall) roles_wanted=installed ;;
  reinstall-server) roles_wanted=server ;;
  reinstall-client) roles_wanted=client ;;
  *) fail "未知参数: $word (可用: install, client, reinstall, reinstall-server, reinstall-client)" ;;
esac

[ "$(id -u)" -eq 0 ] || fail "需要 root 权限运行"
for tool in curl sha256sum systemctl mktemp base64 head stat; do
  command -v "$tool" >/dev/null 2>&1 || fail "缺少命令: $tool"
done

# Whether a URL may be fetched by this script, which runs as root: HTTPS, or
# plain HTTP to this machine itself.
fetch_allowed() { # URL
  local rest host
  case "$1" in
    https://?*) return 0 ;;
    http://?*) rest="${1#http://}" ;;
    *) return 1 ;;
  esac
  rest="${rest%%/*}"
  rest="${rest%%\?*}"
  rest="${rest%%#*}"
  rest="${rest##*@}"
  case "$rest" in
    \[*) host="${rest%%]*}]" ;;
    *) host="${rest%%:*}" ;;
  esac
  case "$host" in
    localhost | LOCALHOST | "[::1]") return 0 ;;
  esac
  [[ "$host" =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]]
}

base="${QOR_UPDATE_URL:-$DEFAULT_UPDATE_URL}"
while [ "${base%/}" != "$base" ]; do base="${base%/}"; done
case "$base" in
  http://* | https://*) ;;
  *) fail "更新源地址无效: $base" ;;
esac
fetch_allowed "$base" || fail "拒绝不安全的更新源: $base (只允许 HTTPS，或指向本机的 HTTP)"

# The installation folder: the one on record, else /qor.
home=/qor
if [ -f "$RECORD" ] && [ ! -L "$RECORD" ]; then
  recorded="$(sed -n 's/^[[:space:]]*QOR_DIR=\(.*[^[:space:]]\)[[:space:]]*$/\1/p' "$RECORD" | tail -n 1)"
  [ -n "$recorded" ] && home="$recorded"
fi
case "$home" in
  /?*) ;;
  *) fail "安装目录无效: $home" ;;
esac

has_server() { [ -e "$home/qor-server" ] || [ -e "$home/server.yaml" ] || [ -e "$UNIT_DIR/qor-server.service" ]; }
has_client() { [ -e "$home/qor-client" ] || [ -e "$home/client.yaml" ] || [ -e "$UNIT_DIR/qor-client.service" ]; }

do_server=0
do_client=0
case "$roles_wanted" in
  server) do_server=1 ;;
  client) do_client=1 ;;
  installed)
    has_server && do_server=1
    has_client && do_client=1
    [ $do_server = 1 ] || [ $do_client = 1 ] || fail "未检测到已安装的 QOR 组件" ;;
esac

# A plain install over existing programs asks first.
if [ "${word#reinstall}" = "$word" ] && [ "${QOR_OVERWRITE:-}" != 1 ]; then
  program=qor-server
  [ $do_client = 1 ] && program=qor-client
  if [ -e "$home/$program" ]; then
    interactive || fail "已安装在 $home；覆盖安装请设置 QOR_OVERWRITE=1 或运行 qor reinstall"
    [ "$(ask "已安装在 $home，替换程序并保留配置? 输入 yes: ")" = yes ] || fail "已取消"
  fi
fi

# The agent's server and enrolment key, for a client.yaml still to write.
server_url=""
enroll_key=""
if [ $do_client = 1 ] && [ ! -e "$home/client.yaml" ]; then
  server_url="${QOR_SERVER_URL:-}"
  if [ -z "$server_url" ] && interactive; then
    server_url="$(ask "服务端地址 (例如 http://192.0.2.10:33022): ")"
  fi
  [ -n "$server_url" ] || fail "缺少服务端地址: 请设置 QOR_SERVER_URL (例如 http://192.0.2.10:33022)"
  while [ "${server_url%/}" != "$server_url" ]; do server_url="${server_url%/}"; done
  url_shape='^https?://[][A-Za-z0-9.:@%_~-]+(/[A-Za-z0-9./%_~-]*)?$'
  [[ "$server_url" =~ $url_shape ]] || fail "服务端地址无效: $server_url (例如 http://192.0.2.10:33022)"
  if [ -n "${QOR_ENROLL_KEY+set}" ]; then
    enroll_key="$QOR_ENROLL_KEY"
  elif interactive; then
    enroll_key="$(ask "注册密钥 (服务端控制台「客户端」页显示；服务端未设置时留空): ")"
  fi
  [[ "$enroll_key" =~ ^[A-Za-z0-9._~+/=-]*$ ]] || fail "注册密钥无效: 只能包含字母、数字和 ._~+/=-"
fi

say "=== QOR 安装 ==="
say "来源: $base"
say "安装目录: $home"

# Temporary files live beside their destinations so that the final rename
# is atomic; the trap removes whatever is left of them.
temps=()
cleanup() { [ ${#temps[@]} -eq 0 ] || rm -f -- "${temps[@]}"; }
trap cleanup EXIT
temp_beside() { # DEST VAR: VAR = a new temporary file beside DEST
  local _tmp
  _tmp="$(mktemp "$(dirname "$1")/.$(basename "$1").new-XXXXXX")" || fail "无法在 $(dirname "$1") 创建临时文件"
  temps+=("$_tmp")
  printf -v "$2" '%s' "$_tmp"
}

# Downloads URL into FILE: only where fetch_allowed says, no redirect that
# leaves HTTPS, at most MAX_DOWNLOAD bytes.
fetch() { # URL FILE
  fetch_allowed "$1" || fail "拒绝不安全的下载地址: $1 (只允许 HTTPS，或指向本机的 HTTP)"
  local proto='=https'
  case "$1" in http://*) proto='=http,https' ;; esac
  local ok=1
  curl -q -fsSL --proto "$proto" --proto-redir '=https' --max-filesize "$MAX_DOWNLOAD" --retry 2 -- "$1" |
    head -c $((MAX_DOWNLOAD + 1)) >"$2" || ok=0
  [ "$(stat -c %s -- "$2")" -le "$MAX_DOWNLOAD" ] || fail "下载内容超过 256 MiB 上限: $1"
  [ $ok = 1 ] || fail "下载失败: $1"
}

mkdir -p "$home"
chmod 0755 "$home"

temp_beside "$home/version.json" manifest
fetch "$base/version.json" "$manifest"

# version.json as scripts/release.sh writes it: one component per line.
field() { # KEY -> value of a top-level string
  sed -n "s/^[[:space:]]*\"$1\"[[:space:]]*:[[:space:]]*\"\([^\"]*\)\".*/\1/p" "$manifest" | head -n 1
}
component() { # NAME KEY -> value inside the component's object
  sed -n "s/^[[:space:]]*\"$1\"[[:space:]]*:[[:space:]]*{.*\"$2\"[[:space:]]*:[[:space:]]*\"\([^\"]*\)\".*/\1/p" "$manifest" |
    head -n 1
}
version="$(field version)"
build="$(field build)"
[ -n "$version" ] || fail "version.json 无效: 缺少 version"
say "版本: $version (build ${build:-dev})"

# Downloads a component into a temporary file beside dest and checks it.
download() { # NAME DEST VAR: VAR = the checked temporary file
  local url sha got
  url="$(component "$1" url)"
  sha="$(component "$1" sha256)"
  [ -n "$url" ] || fail "version.json 缺少 $1 的下载地址"
  [ -n "$sha" ] || fail "version.json 缺少 $1 的 SHA256"
  case "$url" in http://* | https://*) ;; *) url="$base$url" ;; esac
  temp_beside "$2" "$3"
  fetch "$url" "${!3}"
  got="$(sha256sum "${!3}" | cut -d' ' -f1)"
  [ "$got" = "$(printf '%s' "$sha" | tr 'A-F' 'a-f')" ] || fail "$1 的 SHA256 不匹配 (期望 $sha, 得到 $got)"
  chmod 0755 "${!3}"
  sync -- "${!3}" 2>/dev/null || sync
  say "  已下载并校验: $1"
}

[ $do_server = 1 ] && download server "$home/qor-server" new_server
[ $do_client = 1 ] && download client "$home/qor-client" new_client
download qor "$home/qor" new_tool

# Nothing on the host has changed so far. From here on each file is
# replaced whole.

# Writes stdin to a temporary file beside dest with mode, then renames it.
put_file() { # DEST MODE
  local t
  temp_beside "$1" t
  cat >"$t"
  chmod "$2" "$t"
  sync -- "$t" 2>/dev/null || sync
  mv -f -- "$t" "$1"
}

random_text() { # LENGTH
  local r=""
  while [ ${#r} -lt "$1" ]; do
    r="$r$(head -c 48 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9')"
  done
  printf '%s' "${r:0:$1}"
}

# The previous program stays as .bak, a second name of the old file.
swap_program() { # NEW DEST
  if [ -e "$2" ]; then
    ln -f -- "$2" "$2.bak" 2>/dev/null || cp -p -- "$2" "$2.bak"
  fi
  mv -f -- "$1" "$2"
}

started() { # UNIT
  systemctl restart "$1" || return 1
  local i state
  for i in 1 2 3 4 5; do
    state="$(systemctl is-active "$1" 2>/dev/null || true)"
    case "$state" in
      active) return 0 ;;
      failed) return 1 ;;
    esac
    sleep 1
  done
  return 1
}

# Starts UNIT with its new program; when it does not come up, the previous
# program is put back and started.
start_or_roll_back() { # UNIT HAD_PROGRAM
  systemctl enable "$1" >/dev/null 2>&1 || say "⚠️  无法设置开机启动 (systemctl enable $1)"
  started "$1" && return 0
  if [ "$2" = 1 ] && [ -e "$home/$1.bak" ]; then
    mv -f -- "$home/$1.bak" "$home/$1"
    systemctl restart "$1" || true
    fail "新的 $1 未能启动，已恢复原程序 (查看日志: journalctl -u $1)"
  fi
  fail "$1 未能启动 (查看日志: journalctl -u $1)"
}

password=""
new_enroll_key=""
install_server() {
  # The server runs as its own system user, which owns only its data and
  # its configuration; the programs and the folder stay root's.
  if ! getent passwd "$SERVICE_USER" >/dev/null; then
    command -v useradd >/dev/null 2>&1 || fail "缺少命令: useradd"
    useradd --system --user-group --no-create-home --no-log-init --home-dir /nonexistent \
      --shell /usr/sbin/nologin --comment "QOR server" "$SERVICE_USER" || fail "无法创建系统用户 $SERVICE_USER"
    say "已创建系统用户: $SERVICE_USER"
  fi
  mkdir -p "$home/data"

  local config="$home/server.yaml"
  if [ -e "$config" ]; then
    say "保留配置: $config"
  else
    password="$(random_text 16)"
    new_enroll_key="$(random_text 32)"
    put_file "$config" 0600 <<EOF
server:
  host: 0.0.0.0
  port: 33022
  mode: release
database:
  path: $home/data/qor.db
jwt:
  secret: "$(random_text 48)"
  expire_hour: 24
admin:
  username: admin
  password: "$password"
agent:
  # Agents not yet known register only with this key (X-Enroll-Key);
  # empty: anyone who reaches the port may register an agent.
  enroll_key: "$new_enroll_key"
EOF
    say "已生成配置: $config"
  fi
  [ -L "$config" ] && fail "拒绝处理符号链接: $config"
  chown -R -- "$SERVICE_USER:$SERVICE_USER" "$home/data"
  chmod 0750 "$home/data"
  chown -- "$SERVICE_USER:$SERVICE_USER" "$config"
  chmod 0600 "$config"

  local had=0
  [ -e "$home/qor-server" ] && had=1
  swap_program "$new_server" "$home/qor-server"

  mkdir -p "$UNIT_DIR"
  put_file "$UNIT_DIR/qor-server.service" 0644 <<EOF
[Unit]
Description=QOR firewall management server
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
User=$SERVICE_USER
Group=$SERVICE_USER
WorkingDirectory=$home
ExecStart=$home/qor-server -config $home/server.yaml
Restart=on-failure
RestartSec=3
# Every agent keeps a connection open: room for 50,000 of them.
LimitNOFILE=65536
UMask=0077
NoNewPrivileges=yes
ProtectSystem=strict
ReadWritePaths=$home
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RestrictSUIDSGID=yes
RestrictRealtime=yes
RestrictNamespaces=yes
LockPersonality=yes
SystemCallArchitectures=native
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
AmbientCapabilities=CAP_NET_BIND_SERVICE

[Install]
WantedBy=multi-user.target
EOF
  systemctl daemon-reload || fail "systemctl daemon-reload 失败"
  start_or_roll_back qor-server "$had"
}

install_client() {
  local config="$home/client.yaml"
  if [ -e "$config" ]; then
    say "保留配置: $config"
  else
    put_file "$config" 0600 <<EOF
server:
    url: "$server_url"
    enroll_key: "$enroll_key"   # sent when this agent registers
client:
    id: ""                      # empty: derived once from /etc/machine-id
    name: ""                    # empty: the host name
    token: ""                   # empty: generated once and written back
chain_name: QOR
state_dir: $home/state
update_url: "$base"
log_collector:
    nginx_access_log: ""        # empty: the first access log found
    nflog_group: 5
    queue_max_mb: 100
nginx:
    conf_dir: /etc/nginx/conf.d
    snippet_dir: /etc/nginx/snippets
    reload: "nginx -s reload"
geo:
    database: ""                # empty: Debian's country database when installed
EOF
    say "已生成配置: $config"
  fi
  chmod 0600 "$config"

  local had=0
  [ -e "$home/qor-client" ] && had=1
  swap_program "$new_client" "$home/qor-client"

  mkdir -p "$UNIT_DIR"
  put_file "$UNIT_DIR/qor-client.service" 0644 <<EOF
[Unit]
Description=QOR firewall agent
After=network-online.target nginx.service
Wants=network-online.target

[Service]
Type=simple
ExecStart=$home/qor-client -config $home/client.yaml
Restart=on-failure
RestartSec=5

[Install]
WantedBy=multi-user.target
EOF
  systemctl daemon-reload || fail "systemctl daemon-reload 失败"
  start_or_roll_back qor-client "$had"
}

[ $do_server = 1 ] && install_server
[ $do_client = 1 ] && install_client

roles=""
has_server && roles=server
has_client && roles="${roles:+$roles,}client"
case "$roles" in
  server,client) role=both ;;
  *) role="$roles" ;;
esac
mkdir -p "$RECORD_DIR"
chmod 0755 "$RECORD_DIR"
put_file "$RECORD" 0644 <<<"$(printf 'QOR_DIR=%s\nQOR_ROLE=%s\nQOR_ROLES=%s' "$home" "$role" "$roles")"

# The tool follows once the services run, so a failed start leaves the
# whole previous installation.
swap_program "$new_tool" "$home/qor"
mkdir -p "$(dirname "$COMMAND")"
put_file "$COMMAND" 0755 <"$home/qor"

if [ $do_server = 1 ]; then
  say "✅ QOR 服务端已安装并运行: $version (build ${build:-dev})"
  if [ -n "$password" ]; then
    say "管理员账号: admin"
    say "管理员密码: $password"
    say "⚠️  密码只显示这一次，请妥善保存 (可用 qor password 修改)"
  fi
  if [ -n "$new_enroll_key" ]; then
    say "客户端注册密钥: $new_enroll_key (也显示在控制台「客户端」页)"
    say "在其他主机安装客户端:"
    say "  curl -fsSL $base/install.sh | QOR_SERVER_URL=http://<本机地址>:33022 QOR_ENROLL_KEY=$new_enroll_key bash -s client"
  fi
  say "面板信息: qor info    服务状态: qor status"
fi
if [ $do_client = 1 ]; then
  say "✅ QOR 客户端已安装并运行: $version (build ${build:-dev})"
  say "客户端信息: qor client    日志: qor client log"
fi
}
