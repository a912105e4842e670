// VantroClient job tracking: _track_job and _track_job_progress, which poll
// the server's job resource once a second until the job has ended.
#include "model_client/model_client.hpp"

#include "runtime/calls.hpp"
#include "runtime/errors.hpp"

namespace vantro::model_client {

namespace {

// ---------------------------------------------------------------------------
// Polling

/// "3/Jobs/" + entity["job"]["key"]["name"].
Ref job_url(const ModuleState& st, PyObject* entity) noexcept {
    Ref job = getitem(entity, st[Name::job]);
    Ref key = job ? getitem(job.get(), st[Name::key]) : Ref();
    Ref name = key ? getitem(key.get(), st[Name::name]) : Ref();
    return name ? add(st[Name::jobs_prefix], name.get()) : Ref();
}

/// time.sleep(1), then self._get(job_url, {})["jobs"][0]: the job record.
Ref poll(const ModuleState& st, PyObject* self, PyObject* url) noexcept {
    Ref time = global(st, Name::time);
    Ref sleep = time ? getattr(time.get(), st[Name::sleep]) : Ref();
    Ref one = sleep ? Ref::steal(PyLong_FromLong(1)) : Ref();
    Ref slept = one ? call(sleep.get(), {one.get()}) : Ref();
    Ref fields = slept ? Ref::steal(PyDict_New()) : Ref();
    Ref answer = fields ? call_method(self, st[Name::get_method], {url, fields.get()}) : Ref();
    Ref jobs = answer ? getitem(answer.get(), st[Name::jobs]) : Ref();
    Ref zero = jobs ? Ref::steal(PyLong_FromLong(0)) : Ref();
    return zero ? getitem(jobs.get(), zero.get()) : Ref();
}

/// status == "CREATED" or status == "RUNNING"; -1 on error.
[[nodiscard]] int still_running(const ModuleState& st, PyObject* status) noexcept {
    const int created = equals(status, st[Name::created_status]);
    return created != 0 ? created : equals(status, st[Name::running_status]);
}

/// Raises the failure of an ended job: one of the two data problems when
/// `haystack` names it, else VantroClientException(message()).  Always
/// returns nullptr.
template <typename Message>
PyObject* raise_job_failure(const ModuleState& st, PyObject* haystack, Message message) noexcept {
    if (raise_data_problem(st, haystack) != 0) {
        return nullptr;
    }
    Ref text = message();
    return text ? raise_global(st, Name::VantroClientException, text.get()) : nullptr;
}

// ---------------------------------------------------------------------------
// Progress messages

/// VantroProgress(progress=progress, msg="Preparing model interpretation... ",
/// done=done).
Ref new_message(const ModuleState& st, PyObject* progress, PyObject* done) noexcept {
    Ref type = global(st, Name::VantroProgress);
    return type ? call_kw(type.get(), {}, st[KwNames::progress_msg_done],
                          {progress, st[Name::preparing], done})
                : Ref();
}

/// Logs "Vantro process is {0:.0f}% done..." for `progress` * 100 through
/// logging.info, then returns the message for `progress`.
Ref report_progress(const ModuleState& st, PyObject* progress, PyObject* done) noexcept {
    Ref logging = global(st, Name::logging);
    Ref info = logging ? getattr(logging.get(), st[Name::info]) : Ref();
    Ref hundred = info ? Ref::steal(PyLong_FromLong(100)) : Ref();
    Ref percent = hundred ? Ref::steal(PyNumber_Multiply(progress, hundred.get())) : Ref();
    Ref line =
        percent ? call_method(st[Name::progress_line], st[Name::format], {percent.get()}) : Ref();
    Ref logged = line ? call(info.get(), {line.get()}) : Ref();
    return logged ? new_message(st, progress, done) : Ref();
}

/// p * (max - min) + min, in this order, through the number protocol.
Ref map_into_window(PyObject* p, PyObject* min, PyObject* max) noexcept {
    Ref width = Ref::steal(PyNumber_Subtract(max, min));
    Ref scaled = width ? Ref::steal(PyNumber_Multiply(p, width.get())) : Ref();
    return scaled ? Ref::steal(PyNumber_Add(scaled.get(), min)) : Ref();
}

/// The state that one call of _track_job_progress carries from poll to poll.
struct Tracker {
    const ModuleState& st;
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
            complete = equals(status, st[Name::done_status]);
        }
        if (complete < 0) {
            return -1;
        }
        if (complete > 0) {
            message = report_progress(st, max, Py_False);
            return message ? 0 : -1;
        }
        Ref rose = Ref::steal(PyObject_RichCompare(p, reported.get(), Py_GT));
        const int truth = rose ? PyObject_IsTrue(rose.get()) : -1;
        if (truth <= 0) {
            return truth;
        }
        Ref value = map_into_window(p, min, max);
        message = value ? report_progress(st, value.get(), Py_False) : Ref();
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
        Ref sync = getattr(task, st[Name::sync]);
        Ref data = sync ? call_method(message.get(), st[Name::dump], {}) : Ref();
        Ref progress = data ? Ref::steal(PyDict_New()) : Ref();
        if (!progress || PyDict_SetItem(progress.get(), st[Name::type], st[Name::vantro]) < 0 ||
            PyDict_SetItem(progress.get(), st[Name::data], data.get()) < 0) {
            return -1;
        }
        return call_kw(sync.get(), {}, st[KwNames::key_progress], {job_key, progress.get()}) ? 0
                                                                                             : -1;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

PyObject* track_job(const ModuleState& st, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref url = job_url(st, args[1]);
    if (!url) {
        return nullptr;
    }
    Ref record;
    for (;;) {
        record = poll(st, self, url.get());
        Ref status = record ? getitem(record.get(), st[Name::status]) : Ref();
        const int running = status ? still_running(st, status.get()) : -1;
        if (running < 0) {
            return nullptr;
        }
        if (running == 0) {
            break;
        }
    }
    Ref exception = getitem(record.get(), st[Name::exception]);
    if (!exception) {
        return nullptr;
    }
    if (exception.get() == Py_None) {
        return record.release();
    }
    return raise_job_failure(st, exception.get(),
                             [&] { return add(st[Name::job_failed], exception.get()); });
}

PyObject* track_job_progress(const ModuleState& st, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    PyObject* task = args[2];
    PyObject* job_key = args[5];
    Ref url = job_url(st, args[1]);
    if (!url) {
        return nullptr;
    }
    Tracker tracker{st, args[3], args[4], Ref::steal(PyFloat_FromDouble(0.0)), Ref()};
    if (!tracker.reported) {
        return nullptr;
    }
    tracker.message = new_message(st, tracker.min, Py_False);
    if (!tracker.message) {
        return nullptr;
    }
    Ref record;
    for (;;) {
        record = poll(st, self, url.get());
        Ref p = record ? getitem(record.get(), st[Name::progress]) : Ref();
        Ref status = p ? getitem(record.get(), st[Name::status]) : Ref();
        if (!status || tracker.update(p.get(), status.get()) < 0 ||
            tracker.sync(task, job_key) < 0) {
            return nullptr;
        }
        const int running = still_running(st, status.get());
        if (running < 0) {
            return nullptr;
        }
        if (running == 0) {
            break;
        }
    }
    Ref exception = getitem(record.get(), st[Name::exception]);
    Ref stacktrace = exception ? getitem(record.get(), st[Name::stacktrace]) : Ref();
    if (!stacktrace) {
        return nullptr;
    }
    if (exception.get() == Py_None) {
        return record.release();
    }
    return raise_job_failure(st, stacktrace.get(), [&] {
        return concat(
            {st[Name::job_failed], exception.get(), st[Name::line_feed], stacktrace.get()});
    });
}

}  // namespace vantro::model_client
