#!/bin/sh
# `make install DESTDIR=...` lays out every file of the service: install_test.sh SOURCE BUILD
set -eu
source_dir=$1
build_dir=$2
stage=$(mktemp -d /tmp/orvane-install-XXXXXX)
trap 'rm -rf "$stage"' EXIT
make -s -C "$source_dir" install BUILD_DIR="$build_dir" PREFIX=/usr DESTDIR="$stage" >"$stage.log" 2>&1 || {
    cat "$stage.log"; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"
fail=0
expect() {  # expect TEST PATH
    if ! test "$1" "$stage$2"; then echo "missing or wrong: $2 ($1)"; fail=1; fi
}
expect -x /usr/sbin/orvane
for f in orvane.cfg ovwin.ini orvane.aut errors/header.htm errors/footer.htm errors/text-404.htm; do
    expect -f "/etc/orvane/$f"
done
expect -f /var/www/orvane/index.htm
expect -x /usr/lib/orvane/cgi-bin/hello.sh
expect -d /var/log/orvane
expect -f /usr/share/man/man8/orvane.8
expect -f /usr/share/man/man5/orvane.cfg.5
expect -f /lib/systemd/system/orvane.service
expect -f /etc/logrotate.d/orvane
# The layout's paths are written into the files that name them.
grep -q '^ExecStartPre=/usr/sbin/orvane -t -C /etc/orvane$' "$stage/lib/systemd/system/orvane.service" || {
    echo "unit: ExecStartPre"; fail=1; }
grep -q '^ExecStart=/usr/sbin/orvane -C /etc/orvane --headless$' "$stage/lib/systemd/system/orvane.service" || {
    echo "unit: ExecStart"; fail=1; }
grep -q '^Type=notify$' "$stage/lib/systemd/system/orvane.service" || { echo "unit: Type"; fail=1; }
grep -q '^/var/log/orvane/\*\.log {$' "$stage/etc/logrotate.d/orvane" || { echo "logrotate: path"; fail=1; }
grep -q '^log-dir *= /var/log/orvane' "$stage/etc/orvane/orvane.cfg" || { echo "orvane.cfg: log-dir"; fail=1; }
grep -q '^VALUE=/var/www/orvane$' "$stage/etc/orvane/ovwin.ini" || { echo "ovwin.ini: ROOT"; fail=1; }
grep -q '^VALUE=/usr/lib/orvane/cgi-bin$' "$stage/etc/orvane/ovwin.ini" || { echo "ovwin.ini: CGIDIR"; fail=1; }
"$stage/usr/sbin/orvane" --version | grep -q '^Orvane web server' || { echo "binary: --version"; fail=1; }
# Nothing lands outside the layout.
unexpected=$(cd "$stage" && find . -type f | grep -v -e '^./usr/sbin/orvane$' -e '^./etc/orvane/' \
    -e '^./var/www/orvane/' -e '^./usr/lib/orvane/cgi-bin/' -e '^./usr/share/man/' \
    -e '^./lib/systemd/system/orvane.service$' -e '^./etc/logrotate.d/orvane$' || true)
if [ -n "$unexpected" ]; then echo "unexpected files: $unexpected"; fail=1; fi
exit $fail
