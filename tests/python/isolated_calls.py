"""Calls into the native module made in a child interpreter, so that a crash fails one test
instead of ending the whole run.

`IsolatedModule` keeps one child process running and sends it calls one at a time; the child
makes each call and sends back what happened: the returned values, or the exception's type and
message. If the child dies (a signal, a sanitizer's report, an abort) or does not answer within
the time limit, the call raises `ChildCrashed` or `ChildHung` with the child's standard error, and
the next call starts a fresh child. The child inherits the environment, so under the sanitizers it
runs sanitized too.

Arguments travel by pickle, which turns every array into a contiguous one. Layouts that matter to
the module's argument conversion are therefore described and built in the child: `Strided(a)` is
a non-contiguous view with the values of `a`, `Broadcast(value, shape)` a read-only view of one
value repeated to `shape` (however large) without the memory behind it.
"""
import os
import pickle
import select
import struct
import subprocess
import sys
import tempfile

import numpy as np


class Strided:
    """A view with the values of `array` whose elements are not adjacent in memory."""

    def __init__(self, array):
        self.array = np.asarray(array)

    def build(self):
        # Every second element of a buffer twice as long, in each dimension.
        spread = np.zeros(tuple(2 * n for n in self.array.shape), dtype=self.array.dtype)
        view = spread[tuple(slice(None, None, 2) for _ in self.array.shape)]
        view[...] = self.array
        return view

    def __repr__(self):
        return "Strided(%r)" % (self.array,)


class Broadcast:
    """`value` repeated to `shape` through a zero stride: any size, no memory."""

    def __init__(self, value, shape):
        self.value = value
        self.shape = tuple(shape)

    def build(self):
        return np.broadcast_to(np.asarray(self.value), self.shape)

    def __repr__(self):
        return "Broadcast(%r, %r)" % (self.value, self.shape)


def _build(argument):
    return argument.build() if isinstance(argument, (Strided, Broadcast)) else argument


class Outcome:
    """What one call did: `returned` (with `value`) or `raised` (with `error_type`, `message`)."""

    def __init__(self, kind, value=None, error_type=None, message=None):
        self.kind = kind
        self.value = value
        self.error_type = error_type
        self.message = message

    def __repr__(self):
        if self.kind == "returned":
            return "Outcome(returned)"
        return "Outcome(raised %s: %s)" % (self.error_type, self.message)


class ChildCrashed(AssertionError):
    pass


class ChildHung(AssertionError):
    pass


def _summary(result):
    """The modules' results as plain picklable values."""
    if isinstance(result, tuple):
        return tuple(np.array(part) if np.ndim(part) else part for part in result)
    summary = dict(params=np.array(result.params), n_iterations=result.n_iterations,
                   status=result.status, status_message=result.status_message)
    for name in ("loss_trace", "objective", "optimality"):
        if hasattr(result, name):
            summary[name] = getattr(result, name)
    return summary


def _write(stream, payload):
    data = pickle.dumps(payload, protocol=4)
    stream.write(struct.pack("<Q", len(data)))
    stream.write(data)
    stream.flush()


def _read_exactly(stream, n):
    chunks = []
    while n:
        chunk = stream.read(n)
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def serve():
    """The child's loop: one call per request on stdin, one outcome per reply."""
    requests = sys.stdin.buffer
    # Replies go out on a copy of the original stdout; the module's own reports (verbose) go to
    # standard output, which from here on is standard error.
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    import rizizadi_morvane_cpp as core
    import _rizizadi_morvane_second_order as second_order

    modules = {"second_order": second_order}

    while True:
        header = _read_exactly(requests, 8)
        if header is None:
            return
        name, args, kwargs = pickle.loads(_read_exactly(requests, struct.unpack("<Q", header)[0]))
        try:
            args = [_build(a) for a in args]
            kwargs = {k: _build(v) for k, v in kwargs.items()}
            module_name, _, function = name.rpartition(".")
            module = modules[module_name] if module_name else core
            outcome = Outcome("returned", value=_summary(getattr(module, function)(*args, **kwargs)))
        except Exception as error:  # every exception is an outcome to report, not to handle
            outcome = Outcome("raised", error_type=type(error).__name__, message=str(error))
        _write(replies, outcome)


class IsolatedModule:
    """The native functions, each call made in a child interpreter: those of rizizadi_morvane_cpp
    by name, those of the second-order module as "second_order.<name>"."""

    def __init__(self, timeout=300.0):
        self.timeout = timeout
        self._child = None
        self._stderr = None

    def _start(self):
        self._stderr = tempfile.TemporaryFile()
        code = "import sys; sys.path.insert(0, %r); import isolated_calls; isolated_calls.serve()" % (
            os.path.dirname(os.path.abspath(__file__)),)
        self._child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=self._stderr)

    def _child_stderr(self):
        self._stderr.seek(0)
        text = self._stderr.read().decode("utf-8", "replace")
        # AddressSanitizer may be told to write its report to PATH.<pid> instead.
        options = dict(item.split("=", 1) for item in os.environ.get("ASAN_OPTIONS", "").split(":")
                       if "=" in item)
        if "log_path" in options:
            try:
                with open("%s.%d" % (options["log_path"], self._child.pid)) as report:
                    text += report.read()
            except OSError:
                pass
        return text[-20000:]

    def _stop(self):
        if self._child is not None:
            if self._child.poll() is None:
                self._child.kill()
            self._child.wait()
            self._child.stdin.close()
            self._child.stdout.close()
            self._stderr.close()
        self._child = None

    def call(self, name, *args, **kwargs):
        """Calls `name` in the child; returns its Outcome, or raises ChildCrashed or ChildHung."""
        if self._child is None or self._child.poll() is not None:
            self._stop()
            self._start()
        description = "%s(%s)" % (name, ", ".join(
            [repr(a) for a in args] + ["%s=%r" % item for item in kwargs.items()]))
        try:
            _write(self._child.stdin, (name, args, kwargs))
        except BrokenPipeError:
            pass  # the child is gone; reading below reports how it ended
        ready, _, _ = select.select([self._child.stdout], [], [], self.timeout)
        if not ready:
            self._stop()
            raise ChildHung("no answer within %.0f s from %s" % (self.timeout, description[:2000]))
        header = _read_exactly(self._child.stdout, 8)
        if header is None:
            code = self._child.wait()
            report = self._child_stderr()
            self._stop()
            raise ChildCrashed("the child died (exit status %s) in %s\n%s" % (
                code, description[:2000], report))
        return pickle.loads(_read_exactly(self._child.stdout, struct.unpack("<Q", header)[0]))

    def close(self):
        self._stop()
