"""The module's surface in plain Python: the same imports in the same order,
the same classes, methods and functions with the same parameters and
annotations, and straightforward bodies.  The import benchmark
(bench_import.py) loads it beside the extension; it is not a reference for
behaviour."""

from typing import Dict

import requests
import time
import logging
import os
import json
import random
from corvanecore.systemutils import config
from corvanecore.messages import VantroProgress
from urllib3.exceptions import NewConnectionError
from corvanecore.systemutils import InvalidDataError

CONSTANT_RESPONSE = "Response cannot be constant"
NOT_ENOUGH_DATA = "Not enough data to create"


class VantroClientException(Exception):
    """Vantro Failure (MLI)"""


class VantroClient:
    def __init__(self, address: str = "http://localhost:54321"):
        self.address = address

    def _handle(self, r: requests.Response):
        if r.status_code == requests.codes.ok:
            return r.json()
        try:
            body = r.json()
        except Exception:
            raise VantroClientException(r.text)
        if CONSTANT_RESPONSE in r.text:
            raise InvalidDataError("Cannot pass in constant response column to MLI")
        if NOT_ENOUGH_DATA in r.text:
            raise InvalidDataError("Not enough data to create nfold CV for MLI")
        raise VantroClientException(body["stacktrace"])

    def _get(self, uri: str, data: dict):
        return self._handle(requests.get(self.address + "/" + uri, params=data))

    def _delete(self, uri: str):
        return self._handle(requests.delete(self.address + "/" + uri))

    def _get_stream(self, uri: str, data: dict, save_to: str):
        r = requests.get(self.address + "/" + uri, params=data, stream=True)
        if r.status_code != 200 or not save_to:
            return None
        if save_to.startswith("~"):
            save_to = os.path.expanduser(save_to)
        if os.path.isdir(save_to) or save_to.endswith(os.path.sep):
            logging.error("Must have full path to save to")
            return None
        directory, name = os.path.split(os.path.abspath(save_to))
        full_name = os.path.join(directory, name)
        try:
            if not os.path.exists(directory):
                os.makedirs(directory)
            with open(full_name, "wb") as f:
                for chunk in r.iter_content(chunk_size=65536):
                    if chunk:
                        f.write(chunk)
        except OSError as e:
            logging.error("Cannot write to file %s: %s" % (full_name, e))
        return {"saved_to": full_name}

    def _get_empty(self, uri: str):
        return json.dumps(self._handle(requests.get(self.address + "/" + uri)))

    def _post_form(self, uri: str, data: dict):
        url = self.address + "/" + uri
        return self._handle(requests.post(url, data=prepare_data_payload(data)))

    def _post(self, uri: str, data: dict):
        return self._handle(requests.post(self.address + "/" + uri, json=data))

    def _post_empty(self, uri: str):
        return self._handle(requests.post(self.address + "/" + uri))

    def _track_job(self, entity: dict):
        job_url = "3/Jobs/" + entity["job"]["key"]["name"]
        while True:
            time.sleep(1)
            job = self._get(job_url, {})["jobs"][0]
            if job["status"] not in ("CREATED", "RUNNING"):
                break
        exception = job["exception"]
        if exception is None:
            return job
        if CONSTANT_RESPONSE in exception:
            raise InvalidDataError("Cannot pass in constant response column to MLI")
        if NOT_ENOUGH_DATA in exception:
            raise InvalidDataError("Not enough data to create nfold CV for MLI")
        raise VantroClientException("Job failed: " + exception)

    def _track_job_progress(self, entity=None, task=None, min=0, max=0, job_key=None):
        job_url = "3/Jobs/" + entity["job"]["key"]["name"]

        def _get_vantro_progress(progress, done):
            logging.info("Vantro progress: %.1f%%" % (progress * 100))
            return VantroProgress(progress=progress, msg="Preparing model interpretation... ",
                                  done=done)

        initial_progress = 0.0
        message = VantroProgress(progress=min, msg="Preparing model interpretation... ",
                                 done=False)
        while True:
            time.sleep(1)
            job = self._get(job_url, {})["jobs"][0]
            progress, status = job["progress"], job["status"]
            if progress == 1.0 and status == "DONE":
                message = _get_vantro_progress(max, False)
            elif progress > initial_progress:
                message = _get_vantro_progress(progress * (max - min) + min, False)
                initial_progress = progress
            if task:
                task.sync(key=job_key, progress={"type": "vantro", "data": message.dump()})
            if status not in ("CREATED", "RUNNING"):
                break
        exception = job["exception"]
        stacktrace = job["stacktrace"]
        if exception is None:
            return job
        if CONSTANT_RESPONSE in stacktrace:
            raise InvalidDataError("Cannot pass in constant response column to MLI")
        if NOT_ENOUGH_DATA in stacktrace:
            raise InvalidDataError("Not enough data to create nfold CV for MLI")
        raise VantroClientException("Vantro job failed: " + stacktrace)


def java_launcher():
    java_home = os.environ.get("JAVA_HOME")
    return (java_home if java_home else "$JAVA_HOME") + "/bin/java"


def setting(name):
    value = os.environ.get(name)
    return value if value else None


class ProxyClient:
    def __init__(self, address: str):
        self.address = address

    def _handle(self, r: requests.Response):
        if r.status_code == requests.codes.ok:
            return r.json()
        try:
            body = r.json()
        except Exception:
            raise VantroClientException(r.text)
        raise VantroClientException(body["msg"].strip())

    @staticmethod
    def make_command_args(jvm_args: str, class_path: str, jar_name: str, class_name: str = None,
                          param: str = None):
        command = [java_launcher()]
        if jvm_args:
            command.append(jvm_args)
        if class_path:
            command += ["-cp", class_path + ":" + jar_name, class_name]
        else:
            command += ["-cp", jar_name, class_name]
        if param:
            command.append(param)
        return command

    @staticmethod
    def make_command_args_hdfs(jvm_args: str, class_path: str, jar_name: str, param: str = None):
        command = [java_launcher()]
        if jvm_args:
            command.append(jvm_args)
        if class_path:
            command += ["-cp", class_path + ":" + jar_name]
        else:
            command += ["-jar", jar_name]
        if param:
            command.append(param)
        return command

    def _send(self, command, data):
        body = prepare_data_payload_proxy(
            {"method": "exec", "params": {"command": command, "input": data}})
        return self._handle(requests.post(self.address + "/", json=body))

    def _post_proxy(self, data: str):
        command = self.make_command_args(setting("PLOTDATA_SERVER_JVM_ARGS"),
                                         setting("PLOTDATA_SERVER_CLASSPATH"),
                                         "plotdata-server.jar", "corvane.vis.pipe.PipeWrapper")
        answer = self._send(command, data)
        if answer is None:
            return None
        if answer["error"] is not None:
            raise Exception(answer["error"]["message"])
        return answer

    def post_modexscore_proxy(self, modexPath: str, data: str):
        command = self.make_command_args(setting("MLI_JVM_ARGS"), setting("MLI_CLASSPATH"),
                                         "vantro.jar", "vantro.mli.utils.ScoringWrapper",
                                         modexPath)
        return self._send(command, data)

    def post_hdfs_connector_proxy(self, data: str):
        command = self.make_command_args_hdfs(config.hdfs_app_jvm_args or None,
                                              config.hdfs_app_classpath or None,
                                              "corvane-lab-connectors.jar",
                                              str(random.randint(0, 2 ** 31)))
        try:
            return self._send(command, data)
        except NewConnectionError:
            raise Exception("Unable to connect to kintra")


def prepare_data_payload(data: dict):
    result = {}
    for key, value in data.items():
        if value is None:
            continue
        if isinstance(value, list):
            result[key] = list_to_str(value)
        elif isinstance(value, dict) and "__meta" in value \
                and value["__meta"]["schema_name"].endswith("KeyV3"):
            result[key] = value["name"]
        else:
            result[key] = str(value)
    return result


def list_to_str(arr: list):
    return "[" + ",".join(list_to_str(x) if isinstance(x, list) else str(x) for x in arr) + "]"


def prepare_data_payload_proxy(data: dict):
    result = {}
    for key, value in data.items():
        if value is None:
            continue
        if key == "params":
            result[key] = value
        elif isinstance(value, list):
            result[key] = list_to_str(value)
        elif isinstance(value, dict) and "__meta" in value \
                and value["__meta"]["schema_name"].endswith("KeyV3"):
            result[key] = value["name"]
        elif isinstance(value, int):
            result[key] = value
        else:
            result[key] = str(value)
    return result
