"""Finding and running elm-train and elm-predict.

A tool's messages go to the Processing log as it prints them, its progress
line to the progress bar, and cancelling stops it with SIGTERM, on which the
tools remove their unfinished outputs (every output is written under a
temporary name and renamed only when complete).
"""
import codecs
import glob
import os
import re
import selectors
import shlex
import shutil
import signal
import subprocess
import time

from qgis.core import QgsProcessingException, QgsProcessingFeedback

from .provider import PROVIDER_NAME, tools_folder

try:  # written by cmake --install: the folder the tools were installed to
    from ._install import TOOLS_DIR as INSTALLED_TOOLS_DIR
except ImportError:
    INSTALLED_TOOLS_DIR = ''

# Seconds a cancelled tool gets to remove its temporaries before SIGKILL.
TERMINATE_GRACE = 5.0

_ANSI = re.compile(r'\x1b\[[0-9;?]*[A-Za-z]')
_ROWS = re.compile(r'^rows (\d+)/(\d+)\b')
_GDAL = re.compile(r'^0(?:\.{1,3}\d{0,3})*(?: - done\.?)?$')
_GDAL_STEP = re.compile(r'\d+')


def find_tool(name):
    """The tool's path: from the provider's folder setting when set, else
    from PATH, else from the folder cmake --install put it in."""
    folder = tools_folder()
    if folder:
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
        raise QgsProcessingException(
            f'{name} is not in the folder set in the {PROVIDER_NAME} provider settings ({folder})')
    path = shutil.which(name)
    if path:
        return path
    if INSTALLED_TOOLS_DIR:
        path = os.path.join(INSTALLED_TOOLS_DIR, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise QgsProcessingException(
        f'{name} was not found on PATH; install the ELM tools or set their folder in '
        f'Settings > Options > Processing > Providers > {PROVIDER_NAME}')


def progress_of(line, partial=False):
    """The percentage a progress line shows, None for any other line.

    Two forms: elm-predict's "rows DONE/ALL ..." and GDAL's
    "0...10...20...30 ... 100 - done.". partial: the line is still being
    written, so its last number may be cut short and counts only once dots
    follow it."""
    m = _ROWS.match(line)
    if m:
        done, rows = int(m.group(1)), int(m.group(2))
        return 100.0 * done / rows if rows else 0.0
    if _GDAL.match(line) and ('...' in line or line == '0'):
        if partial and line[-1].isdigit():
            line = line.rstrip('0123456789')
        steps = _GDAL_STEP.findall(line)
        return float(min(100, int(steps[-1]))) if steps else 0.0
    return None


class _Stream:
    """One of the tool's output streams, cut into lines ('\\r' or '\\n')."""

    def __init__(self, on_line, on_progress):
        self.decoder = codecs.getincrementaldecoder('utf-8')(errors='replace')
        self.pending = ''
        self.on_line = on_line
        self.on_progress = on_progress

    def feed(self, data, final=False):
        self.pending += self.decoder.decode(data, final)
        *complete, self.pending = re.split(r'[\r\n]', self.pending)
        if final:
            complete.append(self.pending)
            self.pending = ''
        for segment in complete:
            self._segment(segment)
        # GDAL's progress grows on one line before its end: show it as it comes.
        partial = _ANSI.sub('', self.pending).strip()
        if partial:
            percent = progress_of(partial, partial=True)
            if percent is not None and not partial.startswith('rows '):
                self.on_progress(percent)

    def _segment(self, segment):
        line = _ANSI.sub('', segment).rstrip()
        if not line.strip():
            return
        percent = progress_of(line.strip())
        if percent is not None:
            self.on_progress(percent)
        else:
            self.on_line(line)


def _open_stream():
    """(read end, write end) for one of the tool's output streams: a pseudo
    terminal where there are such, so that the tool prints its progress
    line and flushes each message as it would on a terminal; else a pipe."""
    if hasattr(os, 'openpty'):  # POSIX
        try:
            return os.openpty()
        except OSError:
            pass
    return os.pipe()


def _remove_leftovers(outputs, since):
    """After SIGKILL only: the temporaries a killed tool could not remove
    (".NAME.elm-tmp-XXXXXX" beside each output, made during this run)."""
    for path in outputs:
        folder, base = os.path.split(os.path.abspath(path))
        for leftover in glob.glob(os.path.join(glob.escape(folder), '.*.elm-tmp-*')):
            name = os.path.basename(leftover)
            if name[1:].startswith(base[:8]) and os.path.getmtime(leftover) >= since:
                if os.path.isdir(leftover):
                    shutil.rmtree(leftover, ignore_errors=True)
                else:
                    os.remove(leftover)


def run_tool(args, feedback, outputs=()):
    """Runs a tool; returns its standard output's lines when it succeeds.

    Raises QgsProcessingException with the tool's own error messages when it
    fails, and when the user cancels (after the tool has stopped and removed
    its unfinished outputs; outputs lists the files it was writing)."""
    if feedback is None:
        feedback = QgsProcessingFeedback()
    tool = os.path.basename(args[0])
    feedback.pushCommandInfo(' '.join(shlex.quote(a) for a in args))
    out_lines, err_lines = [], []

    def on_out(line):
        out_lines.append(line)
        feedback.pushConsoleInfo(line)

    def on_err(line):
        err_lines.append(line)
        feedback.pushConsoleInfo(line)

    def on_progress(percent):
        feedback.setProgress(percent)

    out_r, out_w = _open_stream()
    err_r, err_w = _open_stream()
    started = time.time()
    try:
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out_w, stderr=err_w,
                                   close_fds=True)
    except OSError as e:
        for fd in (out_r, out_w, err_r, err_w):
            os.close(fd)
        raise QgsProcessingException(f'{tool} could not be started: {e}')
    os.close(out_w)
    os.close(err_w)

    streams = {out_r: _Stream(on_out, on_progress), err_r: _Stream(on_err, on_progress)}
    selector = selectors.DefaultSelector()
    for fd in streams:
        selector.register(fd, selectors.EVENT_READ)
    cancelled_at = None
    killed = False
    try:
        while selector.get_map():
            if feedback.isCanceled() and cancelled_at is None:
                cancelled_at = time.monotonic()
                process.send_signal(signal.SIGTERM)
            if (cancelled_at is not None and not killed
                    and time.monotonic() - cancelled_at > TERMINATE_GRACE):
                process.kill()
                killed = True
            for key, _ in selector.select(timeout=0.1):
                try:
                    data = os.read(key.fd, 65536)
                except OSError:  # EIO: a pseudo terminal whose other end is closed
                    data = b''
                if data:
                    streams[key.fd].feed(data)
                else:
                    streams[key.fd].feed(b'', final=True)
                    selector.unregister(key.fd)
                    os.close(key.fd)
    finally:
        for fd in list(selector.get_map()):
            selector.unregister(fd)
            os.close(fd)
        selector.close()
        status = process.wait()
    if killed:
        _remove_leftovers(outputs, started)
    if cancelled_at is not None and status != 0:
        raise QgsProcessingException(f'Cancelled: {tool} stopped, no output written')
    if status != 0:
        message = '\n'.join(err_lines).strip()
        if not message:
            message = (f'{tool} ended with exit status {status}' if status > 0
                       else f'{tool} was stopped by signal {-status}')
        raise QgsProcessingException(message)
    return out_lines
