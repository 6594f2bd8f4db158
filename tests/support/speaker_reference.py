#!/usr/bin/python3
"""Reference files for the speaker stage, made with Debian's torch and torchaudio.

Writes into OUT_DIR:
  resnet34_folded.onnx   ResNet34 speaker network, random weights, exported with constant folding
                         (batch norms folded into the convolutions)
  resnet34_bn.onnx       the same weights with the batch norms kept as nodes
  fbank.json             filter-bank rows: input samples and torchaudio's features
  embeddings.json        1 s, 3.5 s and 6.5 s of speech: samples and PyTorch's embedding
  voice_key.onnx         a small embedder keyed to a voice's frequency band, for scenes with several voices

The network is written here from the published architecture (a ResNet with four stages of
3, 4, 6, 3 basic blocks, 32 channels first, temporal mean and standard deviation pooling, one
linear layer to 256 values, and the exporter's mean vector subtracted at the end).
"""
import json
import math
import os
import sys
import wave

import torch
import torch.nn as nn
import torch.nn.functional as F
import torchaudio.compliance.kaldi as kaldi

FEAT_DIM = 80
EMBED_DIM = 256


def fbank(samples):
    """The speaker stage's front end: Kaldi filter banks, then the segment's mean removed."""
    feats = kaldi.fbank(samples.unsqueeze(0) * 32768.0, num_mel_bins=FEAT_DIM, frame_length=25, frame_shift=10,
                        dither=0.0, sample_frequency=16000, window_type='hamming', use_energy=False)
    return feats - feats.mean(dim=0)


class Block(nn.Module):
    def __init__(self, channels_in, channels, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(channels_in, channels, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        self.conv2 = nn.Conv2d(channels, channels, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(channels)
        self.shortcut = nn.Sequential()
        if stride != 1 or channels_in != channels:
            self.shortcut = nn.Sequential(nn.Conv2d(channels_in, channels, 1, stride, bias=False),
                                          nn.BatchNorm2d(channels))

    def forward(self, x):
        out = F.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        out += self.shortcut(x)
        return F.relu(out)


class SpeakerResNet(nn.Module):
    def __init__(self, blocks=(3, 4, 6, 3), channels=32):
        super().__init__()
        self.conv1 = nn.Conv2d(1, channels, 3, 1, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        stages, channels_in = [], channels
        for i, count in enumerate(blocks):
            width = channels * 2 ** i
            stage = []
            for j in range(count):
                stage.append(Block(channels_in, width, (1 if i == 0 else 2) if j == 0 else 1))
                channels_in = width
            stages.append(nn.Sequential(*stage))
        self.stages = nn.Sequential(*stages)
        stats = (FEAT_DIM // 8) * channels * 8 * 2
        self.seg_1 = nn.Linear(stats, EMBED_DIM)

    def forward(self, feats):  # (B, T, F)
        x = feats.permute(0, 2, 1).unsqueeze(1)  # (B, 1, F, T)
        x = self.stages(F.relu(self.bn1(self.conv1(x))))
        mean = x.mean(dim=-1).flatten(start_dim=1)
        std = torch.sqrt(torch.var(x, dim=-1) + 1e-7).flatten(start_dim=1)
        return torch.tensor(0.0), self.seg_1(torch.cat((mean, std), 1))


class Exported(nn.Module):
    """What the exporter wraps around the network: the last output less a mean vector."""

    def __init__(self, model, mean_vec):
        super().__init__()
        self.model = model
        self.register_buffer('mean_vec', mean_vec)

    def forward(self, feats):
        return self.model(feats)[-1] - self.mean_vec


class VoiceKey(nn.Module):
    """A stand-in embedder for scenes of several voices that differ in their frequency band: how
    much each mel bin's energy varies over time, less its mean over the bins."""

    def forward(self, feats):
        std = torch.sqrt(torch.var(feats.permute(0, 2, 1), dim=-1) + 1e-7)
        return std - std.mean(dim=-1, keepdim=True)


def randomise(model, seed):
    torch.manual_seed(seed)
    for module in model.modules():
        if isinstance(module, nn.BatchNorm2d):
            # Running statistics and affine terms away from identity, so the batch norms matter.
            module.running_mean.uniform_(-0.2, 0.2)
            module.running_var.uniform_(0.5, 1.5)
            module.weight.data.uniform_(0.6, 1.2)
            module.bias.data.uniform_(-0.1, 0.1)
    model.eval()


def export(model, path, keep_batch_norms):
    kwargs = dict(do_constant_folding=True, opset_version=14, input_names=['feats'], output_names=['embs'],
                  dynamic_axes={'feats': {0: 'B', 1: 'T'}, 'embs': {0: 'B'}})
    if keep_batch_norms:
        kwargs['training'] = torch.onnx.TrainingMode.PRESERVE
    torch.onnx.export(model, torch.ones(1, 200, FEAT_DIM), path, **kwargs)


def read_wav(path):
    with wave.open(path, 'rb') as f:
        assert f.getsampwidth() == 2 and f.getnchannels() == 1 and f.getframerate() == 16000
        data = f.readframes(f.getnframes())
    return torch.frombuffer(bytearray(data), dtype=torch.int16).float() / 32768.0


def floats(tensor):
    return [float(v) for v in tensor.flatten().tolist()]


def main(out_dir, speech_path):
    os.makedirs(out_dir, exist_ok=True)
    speech = read_wav(speech_path)
    torch.manual_seed(1)

    t = torch.arange(0, 16000 * 2) / 16000.0
    tone = torch.clamp(1.6 * torch.sin(2 * math.pi * 440.0 * t), -1.0, 1.0)
    rows = {
        'speech': speech[16000:16000 * 3],
        'silence': torch.zeros(16000),
        'clipped tone': tone,
        'dc offset': speech[16000 * 4:16000 * 5] * 0.5 + 0.25,
        'not a whole frame': speech[16000 * 6:16000 * 6 + 8000 + 123],
    }
    with open(f'{out_dir}/fbank.json', 'w') as f:
        json.dump([{'name': name, 'samples': floats(s), 'frames': fbank(s).shape[0], 'features': floats(fbank(s))}
                   for name, s in rows.items()], f)

    model = Exported(SpeakerResNet(), torch.empty(EMBED_DIM).uniform_(-0.05, 0.05))
    randomise(model, 7)
    export(model, f'{out_dir}/resnet34_folded.onnx', keep_batch_norms=False)
    export(model, f'{out_dir}/resnet34_bn.onnx', keep_batch_norms=True)
    cases = []
    with torch.no_grad():
        for seconds in (1.0, 3.5, 6.5):
            samples = speech[:int(16000 * seconds)]
            cases.append({'seconds': seconds, 'samples': floats(samples),
                          'embedding': floats(model(fbank(samples).unsqueeze(0)))})
    with open(f'{out_dir}/embeddings.json', 'w') as f:
        json.dump(cases, f)

    export(VoiceKey().eval(), f'{out_dir}/voice_key.onnx', keep_batch_norms=False)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
