#!/usr/bin/env bash
# Prepares a models folder for the on-device recognition engine. Downloads nothing: the
# recognition models are not shipped with the application. It links the ONNX Runtime
# library that scripts/bootstrap keeps in third_party/onnxruntime into the folder, then
# lists the model files to place there and which of them are present.
#
# Usage, from the repository root: bash scripts/setup-models.sh [MODELS_FOLDER]
# The default is build-run/models, the models folder of the program `make run` starts (a
# program's models folder is `models` beside it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
models=${1:-$root/build-run/models}
runtime=$root/third_party/onnxruntime/lib/libonnxruntime.so
if [ ! -f "$runtime" ]; then
  echo "ONNX Runtime is missing: run scripts/bootstrap first" >&2
  exit 1
fi
mkdir -p "$models"
ln -sfn "$runtime" "$models/libonnxruntime.so"
echo "linked $models/libonnxruntime.so -> $runtime"

state() { [ -e "$models/$1" ] && echo "present" || echo "missing"; }
echo
echo "Place these model files in $models:"
echo "  required: the face detector"
echo "    scrfd_10g_bnkps.onnx ($(state scrfd_10g_bnkps.onnx))"
echo "  required: one face recogniser; the first present in this order is used, and its"
echo "  name labels every stored reference face"
for f in adaface_ir101_ft_v5.onnx adaface_ir101_ft_v4.onnx adaface_ir101_ft_v3.onnx \
  adaface_ir101_ft_v2.onnx adaface_ir101_webface12m.onnx; do
  echo "    $f ($(state "$f"))"
done
echo "  optional: jersey numbers (both files)"
echo "    jersey_yolo11n.onnx ($(state jersey_yolo11n.onnx))"
echo "    jersey_parseq_v6.onnx ($(state jersey_parseq_v6.onnx))"
echo "  optional: shirt colours"
echo "    color_region_v0.onnx ($(state color_region_v0.onnx))"
echo
echo "Recognition stays off until the detector and a recogniser are in place; restart the"
echo "application after placing them."
