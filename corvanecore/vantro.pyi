# Type stubs for the extension module corvanecore.vantro.  A parameter the
# module takes as exactly str, dict or list says so; Optional where it also
# accepts None and then works, not where None always fails (but for the
# `entity` of _track_job_progress, whose default is None).  The
# double-underscore names are positional-only.  The README's reference says
# the same at length.
import json as json
import logging as logging
import os as os
import random as random
import time as time
from typing import Any, Dict as Dict, Optional, Protocol

import requests as requests  # type: ignore  # untyped in older releases
from urllib3.exceptions import NewConnectionError as NewConnectionError  # type: ignore  # untyped in older releases

config: Any
VantroProgress: Any
InvalidDataError: Any

class _ProgressTask(Protocol):
    """What `VantroClient._track_job_progress` needs of the host's task: a
    `sync` method that takes `key` and `progress` by keyword."""

    def sync(self, *, key: Optional[str], progress: Dict[str, Any]) -> object:
        """Called after every poll with the job key and
        `{"type": "vantro", "data": VantroProgress(...).dump()}`; the result
        is ignored."""

class VantroClientException(Exception):
    """Vantro Failure (MLI): the model server or the proxy refused a
    request, or a job failed.  Raised with one argument, the message (for a
    JSON error body, its "stacktrace" member as decoded)."""

class VantroClient:
    """Client of the model server's REST interface.  Each request goes to
    `address + "/" + uri`; every call is synchronous, with no time-out and no
    retry."""

    address: Optional[str]
    def __init__(self, address: Optional[str] = ...) -> None:
        """Stores `address` unchanged (default "http://localhost:54321");
        sends nothing.  TypeError for an address that is not a str or None."""
    def _handle(self, r: requests.Response) -> Any:
        """Returns `r.json()` for status 200 (a body that is not JSON raises
        the decoding error).  Any other status raises VantroClientException
        with the raw text (body not JSON), InvalidDataError when the raw text
        contains "Response cannot be constant" or "Not enough data to
        create", else VantroClientException(body["stacktrace"]) (KeyError
        without it)."""
    def _get(self, uri: str, data: Optional[dict[str, Any]]) -> Any:
        """GET with `data` as the query (`requests.get(url, params=data)`);
        returns the decoded body.  Raises what `_handle` raises, and the
        `requests` error when no answer comes."""
    def _delete(self, uri: str) -> Any:
        """DELETE (`requests.delete(url)`); returns the decoded body.  Raises
        what `_handle` raises, and the `requests` error when no answer
        comes."""
    def _get_stream(
        self, uri: str, data: Optional[dict[str, Any]], save_to: Optional[str]
    ) -> Optional[dict[str, str]]:
        """Streams the body of `requests.get(url, params=data, stream=True)`
        into the file `save_to` ("~" expanded, made absolute, parents
        created) in 64 KiB chunks.  Returns {"saved_to": absolute path} once
        the whole body is in place; None for a status other than 200, an
        empty `save_to`, a directory target (logs "Must have full path to
        save to") or an OSError while writing or receiving (logs "Cannot
        write to file <path>: <error>"; an existing file is left as it
        was).  Raises the `requests` error of the request and any error that
        is not an OSError."""
    def _get_empty(self, uri: str) -> str:
        """GET without a query; returns `json.dumps` of the decoded body, a
        str.  Raises what `_handle` raises."""
    def _post_form(self, uri: str, data: Optional[dict[str, Any]]) -> Any:
        """POST of `prepare_data_payload(data)` as a form body; returns the
        decoded body.  Raises what `_handle` raises; AttributeError for
        `data` None, before sending."""
    def _post(self, uri: str, data: Optional[dict[str, Any]]) -> Any:
        """POST of `data` as a JSON body (`requests.post(url, json=data)`);
        returns the decoded body.  Raises what `_handle` raises."""
    def _post_empty(self, uri: str) -> Any:
        """POST without a body; returns the decoded body.  Raises what
        `_handle` raises."""
    def _track_job(self, entity: dict[str, Any]) -> Any:
        """Polls "3/Jobs/" + entity["job"]["key"]["name"] through `_get`,
        after a one-second wait each time, while its status is "CREATED" or
        "RUNNING".  Returns the job record when its "exception" is None.  A
        failed job raises InvalidDataError for the two data-problem phrases
        in "exception", else VantroClientException("Job failed: " +
        exception).  Logs nothing."""
    def _track_job_progress(
        self,
        entity: Optional[dict[str, Any]] = ...,
        task: Optional[_ProgressTask] = ...,
        min: float = ...,
        max: float = ...,
        job_key: Optional[str] = ...,
    ) -> Any:
        """Polls the job like `_track_job`, maps a rise of its progress p to
        p * (max - min) + min (and completion to max), logs each new value
        ("Vantro process is N% done...", logging.info) and after every poll
        calls task.sync(key=job_key, progress={"type": "vantro", "data":
        VantroProgress(...).dump()}) when `task` is true.  Returns the job
        record when its "exception" is None; a failed job raises
        InvalidDataError for the two data-problem phrases in "stacktrace",
        else VantroClientException("Job failed: " + exception + "\\n" +
        stacktrace).  `entity` is needed despite its default: None raises
        TypeError before any request."""

class ProxyClient:
    """Client of the process proxy kintra: builds Java command lines and
    posts them with an input text to `address + "/"`."""

    address: Optional[str]
    def __init__(self, address: Optional[str]) -> None:
        """Stores `address` unchanged (required); sends nothing.  TypeError
        for an address that is not a str or None."""
    def _handle(self, r: requests.Response) -> Any:
        """Returns `r.json()` for status 200, whatever JSON value it is.  Any
        other status raises VantroClientException with the raw text (body
        not JSON) or with body["msg"].strip() (KeyError without it)."""
    @staticmethod
    def make_command_args(
        jvm_args: Optional[str],
        class_path: Optional[str],
        jar_name: Optional[str],
        class_name: Optional[str] = ...,
        param: Optional[str] = ...,
    ) -> list[Optional[str]]:
        """Returns a new list: $JAVA_HOME/bin/java (expanded now),
        `jvm_args` if given, "-cp", `class_path + ":" + jar_name` (or
        `jar_name` alone), `class_name`, `param` if given.  "Given" means
        true: None and "" are left out."""
    @staticmethod
    def make_command_args_hdfs(
        jvm_args: Optional[str],
        class_path: Optional[str],
        jar_name: Optional[str],
        param: Optional[str] = ...,
    ) -> list[Optional[str]]:
        """As `make_command_args`, with "-jar" in place of "-cp" and no main
        class."""
    def _post_proxy(self, data: Optional[str]) -> Any:
        """Runs the chart-data server (plotdata-server.jar; settings from
        PLOTDATA_SERVER_JVM_ARGS and PLOTDATA_SERVER_CLASSPATH) on `data`.
        Returns the decoded answer, or None for a JSON null; an answer whose
        "error" is not None raises Exception(error["message"]).  Raises what
        `_handle` raises, and the `requests` error when no answer comes."""
    def post_modexscore_proxy(self, modexPath: Optional[str], data: Optional[str]) -> Any:
        """Runs the scorer (vantro.jar, main class
        vantro.mli.utils.ScoringWrapper, `modexPath` last; settings from
        MLI_JVM_ARGS and MLI_CLASSPATH) on `data`.  Returns the decoded
        answer as it is, "error" or not.  Raises what `_handle` raises, and
        the `requests` error when no answer comes."""
    def post_hdfs_connector_proxy(self, data: Optional[str]) -> Any:
        """Runs the HDFS connector (corvane-lab-connectors.jar with a random
        number text last; settings from config.hdfs_app_jvm_args and
        config.hdfs_app_classpath) on `data`.  Returns the decoded answer.
        Raises OSError("HDFS Java Connector returned None") for a false
        answer, Exception(error) for an answer whose "error" is not None,
        Exception("Unable to connect to kintra") when the proxy cannot be
        reached (NewConnectionError), and what `_handle` raises."""

def prepare_data_payload(__data: dict[Any, Any]) -> dict[Any, Any]:
    """Returns the form fields of `data`: None values dropped, lists through
    `list_to_str`, key references (a dict whose "__meta"["schema_name"]
    ends with "KeyV3") as their "name", everything else as str().
    AttributeError for None."""

def list_to_str(__arr: list[Any]) -> str:
    """Returns "[" + ",".join(...) + "]" of the elements, nested lists the
    same way, the rest by str(), without quotes.  TypeError for None."""

def prepare_data_payload_proxy(__data: dict[Any, Any]) -> dict[Any, Any]:
    """As `prepare_data_payload`, but the "params" entry stays as it is and
    ints and bools stay numbers.  AttributeError for None."""
