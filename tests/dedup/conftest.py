"""Fixtures shared by the tool's tests: an S3-compatible server on 127.0.0.1."""

from __future__ import annotations

import fsspec
import pytest


@pytest.fixture(scope="module")
def s3_server():
    from moto.server import ThreadedMotoServer

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    yield f"http://{host}:{port}"
    server.stop()


@pytest.fixture
def s3(s3_server, monkeypatch):
    """An s3fs file system on the test server, and the tool configured to use it as
    a user would: credentials in the environment, the endpoint in fsspec's config."""
    for name, value in (
        ("AWS_ACCESS_KEY_ID", "testing"),
        ("AWS_SECRET_ACCESS_KEY", "testing"),
        ("AWS_SESSION_TOKEN", "testing"),
        ("AWS_DEFAULT_REGION", "us-east-1"),
    ):
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("AWS_PROFILE", raising=False)
    config = {"client_kwargs": {"endpoint_url": s3_server}, "anon": False}
    monkeypatch.setitem(fsspec.config.conf, "s3", config)
    import s3fs

    fs = s3fs.S3FileSystem(
        anon=False, key="testing", secret="testing", client_kwargs={"endpoint_url": s3_server}
    )
    for bucket in ("corpus", "out"):
        if not fs.exists(bucket):
            fs.mkdir(bucket)
    yield fs
    for bucket in ("corpus", "out"):
        fs.rm(bucket, recursive=True)
    fs.invalidate_cache()
