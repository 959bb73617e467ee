namespace zc::mail {}
