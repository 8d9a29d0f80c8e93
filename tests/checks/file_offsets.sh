#!/usr/bin/env bash
# file_offsets.sh NM OBJECT... -- PROGRAM...: the objects and the programs use 64-bit file
# offsets: none calls an interface whose plain name takes 32-bit offsets on a 32-bit system, so
# a log past 2 GiB does not fail with EFBIG and the registers above 2 GiB stay mappable.
set -euo pipefail
nm=$1
shift
# lintian's list for binary-file-built-without-LFS-support; code built with 64-bit offsets
# calls their 64 twins instead.
calls32='^(__fxstat|__fxstatat|__lxstat|__xstat|aio_cancel|aio_error|aio_fsync|aio_read|aio_return|aio_suspend|aio_write|alphasort|creat|fallocate|fgetpos|fopen|freopen|fseeko|fsetpos|fstatfs|fstatvfs|ftello|ftruncate|fts_open|fts_read|fts_children|fts_set|fts_close|ftw|getdirentries|getrlimit|glob|globfree|lio_listio|lockf|lseek|mkostemp|mkostemps|mkstemp|mkstemps|mmap|nftw|open|openat|posix_fadvise|posix_fallocate|pread|preadv|prlimit|pwrite|pwritev|readdir|readdir_r|scandir|sendfile|setrlimit|statfs|statvfs|tmpfile|truncate|versionsort)$'
status=0 objects=1 checked=0
for file in "$@"; do
  if [ "$file" = -- ]; then
    objects=0
    continue
  fi
  if [ "$objects" -eq 1 ]; then
    undefined=$("$nm" -u "$file" | awk '{print $2}')
  else
    undefined=$("$nm" -D -u "$file" | awk '{print $2}' | sed 's/@.*//')
  fi
  calls=$(grep -E "$calls32" <<<"$undefined" || true)
  [ -z "$calls" ] || { echo "${file##*/} calls $(tr '\n' ' ' <<<"$calls")" >&2; status=1; }
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "no files to check" >&2; exit 1; }
echo "$checked files checked"
exit $status
