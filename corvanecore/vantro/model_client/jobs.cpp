// VantroClient job tracking: _track_job and _track_job_progress, which poll
// the server's job resource once a second until the job has ended.
#include "model_client/model_client.hpp"

#include "runtime/names.hpp"
#include "runtime/runtime.hpp"

namespace vantro::model_client {

namespace {

Name n_job{"job"};
Name n_key{"key"};
Name n_name{"name"};
Name n_jobs{"jobs"};
Name n_status{"status"};
Name n_progress{"progress"};
Name n_exception{"exception"};
Name n_stacktrace{"stacktrace"};
Name n_sleep{"sleep"};
Name n_get_method{"_get"};
Name n_info{"info"};
Name n_format{"format"};
Name n_dump{"dump"};
Name n_sync{"sync"};
Name n_type{"type"};
Name n_data{"data"};
Name n_vantro{"vantro"};
Name n_jobs_prefix{"3/Jobs/"};
Name n_created{"CREATED"};
Name n_running{"RUNNING"};
Name n_done{"DONE"};
Name n_job_failed{"Job failed: "};
Name n_line_feed{"\n"};
Name n_preparing{"Preparing model interpretation... "};
Name n_progress_line{"Vantro process is {0:.0f}% done..."};
KwNames kw_message{"progress", "msg", "done"};
KwNames kw_sync{"key", "progress"};

// ---------------------------------------------------------------------------
// Polling

/// "3/Jobs/" + entity["job"]["key"]["name"].
Ref job_url(PyObject* entity) noexcept {
    Ref job = getitem(entity, n_job);
    Ref key = job ? getitem(job.get(), n_key) : Ref();
    Ref name = key ? getitem(key.get(), n_name) : Ref();
    return name ? add(n_jobs_prefix.get(), name.get()) : Ref();
}

/// time.sleep(1), then self._get(job_url, {})["jobs"][0]: the job record.
Ref poll(PyObject* self, PyObject* url) noexcept {
    Ref time = global(names::time);
    Ref sleep = time ? getattr(time.get(), n_sleep) : Ref();
    Ref one = sleep ? Ref::steal(PyLong_FromLong(1)) : Ref();
    Ref slept = one ? call(sleep.get(), {one.get()}) : Ref();
    Ref fields = slept ? Ref::steal(PyDict_New()) : Ref();
    Ref answer = fields ? call_method(self, n_get_method, {url, fields.get()}) : Ref();
    Ref jobs = answer ? getitem(answer.get(), n_jobs) : Ref();
    Ref zero = jobs ? Ref::steal(PyLong_FromLong(0)) : Ref();
    return zero ? getitem(jobs.get(), zero.get()) : Ref();
}

/// status == "CREATED" or status == "RUNNING"; -1 on error.
[[nodiscard]] int still_running(PyObject* status) noexcept {
    const int created = equals(status, n_created.get());
    return created != 0 ? created : equals(status, n_running.get());
}

/// Raises the failure of an ended job: one of the two data problems when
/// `haystack` names it, else VantroClientException(message()).  Always
/// returns nullptr.
template <typename Message>
PyObject* raise_job_failure(PyObject* haystack, Message message) noexcept {
    if (raise_data_problem(haystack) != 0) {
        return nullptr;
    }
    Ref text = message();
    return text ? raise_global(names::VantroClientException, text.get()) : nullptr;
}

// ---------------------------------------------------------------------------
// Progress messages

/// VantroProgress(progress=progress, msg="Preparing model interpretation... ",
/// done=done).
Ref new_message(PyObject* progress, PyObject* done) noexcept {
    Ref type = global(names::VantroProgress);
    return type ? call_kw(type.get(), {}, kw_message, {progress, n_preparing.get(), done}) : Ref();
}

/// Logs "Vantro process is {0:.0f}% done..." for `progress` * 100 through
/// logging.info, then returns the message for `progress`.
Ref report_progress(PyObject* progress, PyObject* done) noexcept {
    Ref logging = global(names::logging);
    Ref info = logging ? getattr(logging.get(), n_info) : Ref();
    Ref hundred = info ? Ref::steal(PyLong_FromLong(100)) : Ref();
    Ref percent = hundred ? Ref::steal(PyNumber_Multiply(progress, hundred.get())) : Ref();
    Ref line = percent ? call_method(n_progress_line.get(), n_format, {percent.get()}) : Ref();
    Ref logged = line ? call(info.get(), {line.get()}) : Ref();
    return logged ? new_message(progress, done) : Ref();
}

/// p * (max - min) + min, in this order, through the number protocol.
Ref map_into_window(PyObject* p, PyObject* min, PyObject* max) noexcept {
    Ref width = Ref::steal(PyNumber_Subtract(max, min));
    Ref scaled = width ? Ref::steal(PyNumber_Multiply(p, width.get())) : Ref();
    return scaled ? Ref::steal(PyNumber_Add(scaled.get(), min)) : Ref();
}

/// The state that one call of _track_job_progress carries from poll to poll.
struct Tracker {
    PyObject* min;  // borrowed from the call's arguments
    PyObject* max;
    Ref reported;  // the last job progress turned into a message
    Ref message;   // the current VantroProgress

    /// Replaces the message when the job has completed or its progress rose.
    /// 0, or -1 with the error set.
    [[nodiscard]] int update(PyObject* p, PyObject* status) noexcept {
        Ref one = Ref::steal(PyFloat_FromDouble(1.0));
        if (!one) {
            return -1;
        }
        int complete = equals(p, one.get());
        if (complete > 0) {
            complete = equals(status, n_done.get());
        }
        if (complete < 0) {
            return -1;
        }
        if (complete > 0) {
            message = report_progress(max, Py_False);
            return message ? 0 : -1;
        }
        Ref rose = Ref::steal(PyObject_RichCompare(p, reported.get(), Py_GT));
        const int truth = rose ? PyObject_IsTrue(rose.get()) : -1;
        if (truth <= 0) {
            return truth;
        }
        Ref value = map_into_window(p, min, max);
        message = value ? report_progress(value.get(), Py_False) : Ref();
        reported = Ref::borrow(p);
        return message ? 0 : -1;
    }

    /// task.sync(key=job_key, progress={"type": "vantro", "data": dump()})
    /// when `task` is true.  0, or -1 with the error set.
    [[nodiscard]] int sync(PyObject* task, PyObject* job_key) const noexcept {
        const int wanted = PyObject_IsTrue(task);
        if (wanted <= 0) {
            return wanted;
        }
        Ref sync = getattr(task, n_sync);
        Ref data = sync ? call_method(message.get(), n_dump, {}) : Ref();
        Ref progress = data ? Ref::steal(PyDict_New()) : Ref();
        if (!progress || PyDict_SetItem(progress.get(), n_type.get(), n_vantro.get()) < 0 ||
            PyDict_SetItem(progress.get(), n_data.get(), data.get()) < 0) {
            return -1;
        }
        return call_kw(sync.get(), {}, kw_sync, {job_key, progress.get()}) ? 0 : -1;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

PyObject* track_job(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref url = job_url(args[1]);
    if (!url) {
        return nullptr;
    }
    Ref record;
    for (;;) {
        record = poll(self, url.get());
        Ref status = record ? getitem(record.get(), n_status) : Ref();
        const int running = status ? still_running(status.get()) : -1;
        if (running < 0) {
            return nullptr;
        }
        if (running == 0) {
            break;
        }
    }
    Ref exception = getitem(record.get(), n_exception);
    if (!exception) {
        return nullptr;
    }
    if (exception.get() == Py_None) {
        return record.release();
    }
    return raise_job_failure(exception.get(),
                             [&] { return add(n_job_failed.get(), exception.get()); });
}

PyObject* track_job_progress(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    PyObject* task = args[2];
    PyObject* job_key = args[5];
    Ref url = job_url(args[1]);
    if (!url) {
        return nullptr;
    }
    Tracker tracker{args[3], args[4], Ref::steal(PyFloat_FromDouble(0.0)), Ref()};
    if (!tracker.reported) {
        return nullptr;
    }
    tracker.message = new_message(tracker.min, Py_False);
    if (!tracker.message) {
        return nullptr;
    }
    Ref record;
    for (;;) {
        record = poll(self, url.get());
        Ref p = record ? getitem(record.get(), n_progress) : Ref();
        Ref status = p ? getitem(record.get(), n_status) : Ref();
        if (!status || tracker.update(p.get(), status.get()) < 0 ||
            tracker.sync(task, job_key) < 0) {
            return nullptr;
        }
        const int running = still_running(status.get());
        if (running < 0) {
            return nullptr;
        }
        if (running == 0) {
            break;
        }
    }
    Ref exception = getitem(record.get(), n_exception);
    Ref stacktrace = exception ? getitem(record.get(), n_stacktrace) : Ref();
    if (!stacktrace) {
        return nullptr;
    }
    if (exception.get() == Py_None) {
        return record.release();
    }
    return raise_job_failure(stacktrace.get(), [&] {
        return concat({n_job_failed.get(), exception.get(), n_line_feed.get(), stacktrace.get()});
    });
}

}  // namespace vantro::model_client
