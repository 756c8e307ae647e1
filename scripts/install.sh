#!/usr/bin/env bash
# Installs (or reinstalls) the QOR server role on a Debian host with systemd:
# the programs qor-server and qor in the installation folder (/qor, or the
# QOR_DIR of an existing /etc/qor/install.conf), server.yaml with a random
# token secret and administrator password (kept when it exists), the unit
# qor-server.service, the record /etc/qor/install.conf and /usr/bin/qor.
#
#   curl -fsSL https://UPDATE-SERVER/install.sh | sudo bash -s [WORD]
#
# WORD: install (the default), reinstall, reinstall-server; reinstall-client
# and client answer that the agent comes with its own package.
# Environment: QOR_UPDATE_URL (where the programs and version.json are
# fetched; default: the update server this release was published for),
# QOR_NONINTERACTIVE=1 (ask nothing), QOR_OVERWRITE=1 (replace the programs
# of an existing installation without asking).
#
# Everything is downloaded and checked against the SHA-256 digests of
# version.json before anything on the host changes. Programs and files are
# replaced by renaming complete files over the old ones, so a failed step
# leaves the previous installation in place; a server that does not come up
# after the replacement is rolled back to the previous program.
#
# The whole script is one block, which bash reads to its end before running
# any of it: a download cut short runs nothing, and a refusal does not leave
# curl writing into a closed pipe.
{
set -euo pipefail
umask 022

# Filled in by scripts/release.sh.
DEFAULT_UPDATE_URL="@QOR_DEFAULT_UPDATE_URL@"

RECORD_DIR=/etc/qor
RECORD="$RECORD_DIR/install.conf"
UNIT_FILE=/etc/systemd/system/qor-server.service
COMMAND=/usr/bin/qor

say() { printf '%s\n' "$*"; }
fail() {
  printf '❌ %s\n' "$*" >&2
  exit 1
}

word="${1:-install}"
case "$word" in
  install | reinstall | reinstall-server | server) ;;
  reinstall-client | install-client | client)
    fail "QOR 客户端 (qor-client) 使用独立的安装包安装，本脚本只安装服务端" ;;
  *) fail "未知参数: $word (可用: install, reinstall, reinstall-server)" ;;
esac

[ "$(id -u)" -eq 0 ] || fail "需要 root 权限运行"
for tool in curl sha256sum systemctl mktemp base64; do
  command -v "$tool" >/dev/null 2>&1 || fail "缺少命令: $tool"
done

base="${QOR_UPDATE_URL:-$DEFAULT_UPDATE_URL}"
while [ "${base%/}" != "$base" ]; do base="${base%/}"; done
case "$base" in
  http://* | https://*) ;;
  *) fail "更新源地址无效: $base" ;;
esac

# The installation folder: the one on record, else /qor.
home=/qor
if [ -f "$RECORD" ]; then
  recorded="$(sed -n 's/^[[:space:]]*QOR_DIR=\(.*[^[:space:]]\)[[:space:]]*$/\1/p' "$RECORD" | tail -n 1)"
  [ -n "$recorded" ] && home="$recorded"
fi
case "$home" in
  /?*) ;;
  *) fail "安装目录无效: $home" ;;
esac

if [ -e "$home/qor-server" ] && [ "${QOR_OVERWRITE:-}" != 1 ] && [ "${word#reinstall}" = "$word" ]; then
  if [ "${QOR_NONINTERACTIVE:-}" = 1 ] || ! [ -r /dev/tty ]; then
    fail "已安装在 $home；覆盖安装请设置 QOR_OVERWRITE=1 或运行 qor reinstall"
  fi
  printf '已安装在 %s，替换程序并保留配置? 输入 yes: ' "$home" >&2
  read -r answer </dev/tty || answer=""
  [ "$answer" = yes ] || fail "已取消"
fi

say "=== QOR 服务端安装 ==="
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

fetch() { # URL FILE
  curl -q -fsSL --proto '=http,https' --retry 2 -o "$2" -- "$1" || fail "下载失败: $1"
}

mkdir -p "$home" "$home/data"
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

download server "$home/qor-server" new_server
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

config="$home/server.yaml"
password=""
if [ -e "$config" ]; then
  say "保留配置: $config"
else
  password="$(random_text 16)"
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
EOF
  say "已生成配置: $config"
fi

# The previous program stays as .bak, a second name of the old file.
had_server=0
if [ -e "$home/qor-server" ]; then
  had_server=1
  ln -f -- "$home/qor-server" "$home/qor-server.bak" 2>/dev/null || cp -p -- "$home/qor-server" "$home/qor-server.bak"
fi
mv -f -- "$new_server" "$home/qor-server"

mkdir -p "$(dirname "$UNIT_FILE")"
put_file "$UNIT_FILE" 0644 <<EOF
[Unit]
Description=QOR firewall management server
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
WorkingDirectory=$home
ExecStart=$home/qor-server -config $home/server.yaml
Restart=on-failure
RestartSec=3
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

[Install]
WantedBy=multi-user.target
EOF

roles=server
role=server
if [ -e "$home/qor-client" ] || [ -e "$home/client.yaml" ] || [ -e /etc/systemd/system/qor-client.service ]; then
  roles=server,client
  role=both
fi
mkdir -p "$RECORD_DIR"
chmod 0755 "$RECORD_DIR"
put_file "$RECORD" 0644 <<<"$(printf 'QOR_DIR=%s\nQOR_ROLE=%s\nQOR_ROLES=%s' "$home" "$role" "$roles")"

systemctl daemon-reload || fail "systemctl daemon-reload 失败"
systemctl enable qor-server >/dev/null 2>&1 || say "⚠️  无法设置开机启动 (systemctl enable qor-server)"

started() {
  systemctl restart qor-server || return 1
  local i
  for i in 1 2 3 4 5; do
    state="$(systemctl is-active qor-server 2>/dev/null || true)"
    case "$state" in
      active) return 0 ;;
      failed) return 1 ;;
    esac
    sleep 1
  done
  return 1
}

if ! started; then
  if [ "$had_server" = 1 ] && [ -e "$home/qor-server.bak" ]; then
    mv -f -- "$home/qor-server.bak" "$home/qor-server"
    systemctl restart qor-server || true
    fail "新的 qor-server 未能启动，已恢复原程序 (查看日志: journalctl -u qor-server)"
  fi
  fail "qor-server 未能启动 (查看日志: journalctl -u qor-server)"
fi

# The tool follows once the server runs, so a failed start leaves the whole
# previous installation.
if [ -e "$home/qor" ]; then
  ln -f -- "$home/qor" "$home/qor.bak" 2>/dev/null || cp -p -- "$home/qor" "$home/qor.bak"
fi
mv -f -- "$new_tool" "$home/qor"
mkdir -p "$(dirname "$COMMAND")"
put_file "$COMMAND" 0755 <"$home/qor"

if [ "$role" = both ]; then
  say "ℹ️  客户端 (qor-client) 使用独立的安装包安装和更新，本次未改动"
fi
say "✅ QOR 服务端已安装并运行: $version (build ${build:-dev})"
if [ -n "$password" ]; then
  say "管理员账号: admin"
  say "管理员密码: $password"
  say "⚠️  密码只显示这一次，请妥善保存 (可用 qor password 修改)"
fi
say "面板信息: qor info    服务状态: qor status"
}
