// The live view: loads the arm model, listens to the view server's event
// stream and shows each state in 3D, in the joint tables and in the strip
// charts.  It only reads: nothing here sends anything to the controller.
//
// What the page shows is also in the DOM for scripts: every joint cell
// carries its value in radians (data-rad) and the limits shown for it
// (data-lower, data-upper), its row data-near-limit; each tool line the tool
// position of the state (data-state) and of the model's flange
// (data-model), each orientation line the quaternion (x y z w) of the tool
// frame drawn from the state (data-state) and of the model's flange
// (data-model); each situation line data-moving and data-torque; and the
// body says data-stale="true" while the banner is up and carries the
// controller's timestamp of the state shown (data-stamp).
import { ArmsScene } from './arms.js';
import { StripChart } from './chart.js';

const SIDES = ['left', 'right'];
const VIEW_LOST_MS = 500;       // no event for this long: the view server is gone
const CHART_PERIOD_MS = 50;     // charts redraw 20 times a second
const GAP_S = 0.25;             // samples further apart than this break the lines
const TORQUE_ON = 1e-3;         // |effort| above this: the joint carries torque
const MOVING = 1e-3;            // |velocity| above this, rad/s: moving
const NEAR_LIMIT = 0.1;         // rad: a joint this close to a limit is marked
const DEG = 180 / Math.PI;

const banner = document.getElementById('stale-banner');
const cells = {};
const charts = {};
// Limits shown per arm: the controller's once read, else the model file's.
const limits = {};
let modelLimits = null;
let scene = null;
let lastEventAt = 0;
let lastSampleAt = { left: -Infinity, right: -Infinity };
const clockOffset = { left: null, right: null };
const CLOCK_JUMP_S = 5;         // the controller's clock moved this far: start over

// When a state was taken, in page time (s).  The arm's header stamp places
// the samples evenly however the events were bunched on the way; the
// smallest (page - controller) difference seen maps one clock onto the other.
// Without a stamp, the time the event arrived.
function sampleTime(side, header, arrived) {
  const stamp = header.sec + header.nanosec * 1e-9;
  if (!stamp) return arrived;
  const difference = arrived - stamp;
  const offset = clockOffset[side];
  if (offset === null || difference < offset || difference - offset > CLOCK_JUMP_S) {
    clockOffset[side] = difference;
  }
  return stamp + clockOffset[side];
}

function setBanner(text) {
  document.body.dataset.stale = text ? 'true' : 'false';
  if (text) banner.textContent = text;
}

function buildTable(side, model) {
  const table = document.getElementById(side + '-joints');
  table.innerHTML = '<tr><th>joint</th><th>rad</th><th>deg</th><th>rad/s</th><th>torque N·m</th>' +
      '<th>within limits (rad)</th></tr>';
  cells[side] = [];
  model.joints.forEach((_, j) => {
    const row = table.insertRow();
    row.insertCell().outerHTML = '<th>j' + (j + 1) + '</th>';
    const rad = row.insertCell();
    rad.className = 'q';
    rad.dataset.arm = side;
    rad.dataset.joint = String(j + 1);
    const deg = row.insertCell();
    const vel = row.insertCell();
    const effort = row.insertCell();
    const range = row.insertCell();
    range.className = 'range';
    range.innerHTML = '<span class="bound lower"></span><span class="gauge"><span class="mark"></span></span>' +
        '<span class="bound upper"></span>';
    cells[side].push({ row, rad, deg, vel, effort, range, mark: range.querySelector('.mark'),
                       lower: range.querySelector('.lower'), upper: range.querySelector('.upper') });
  });
}

// The limits an arm is shown against: `reported` ({upper, lower}) from the
// controller, or null to fall back on the model file's.
function setLimits(side, reported) {
  const shown = reported ?? modelLimits;
  const source = reported ? 'controller' : 'model';
  const previous = limits[side];
  if (previous && previous.source === source && String(previous.upper) === String(shown.upper) &&
      String(previous.lower) === String(shown.lower)) return;
  limits[side] = { upper: shown.upper, lower: shown.lower, source };
  charts[side].setLimits(limits[side]);
  const note = document.getElementById(side + '-limits-source');
  note.dataset.source = source;
  note.textContent = reported ? 'joint limits as the controller reports them'
                              : "joint limits from the arm model file (the controller's could not be read)";
  cells[side].forEach((cell, j) => {
    cell.rad.dataset.lower = String(shown.lower[j]);
    cell.rad.dataset.upper = String(shown.upper[j]);
    cell.lower.textContent = fmt(shown.lower[j], 2);
    cell.upper.textContent = fmt(shown.upper[j], 2);
  });
}

// A value that rounds to zero is shown as 0, not -0.0 ("pitch -0.0°").
function fmt(v, digits) {
  if (!Number.isFinite(v)) return '–';
  const text = v.toFixed(digits);
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}

function quaternionText(q) {
  return [q.x, q.y, q.z, q.w].join(' ');
}

function showArm(side, arm, arrived) {
  const { lower, upper } = limits[side];
  arm.positions.forEach((q, j) => {
    const cell = cells[side][j];
    cell.rad.dataset.rad = String(q);
    cell.rad.textContent = fmt(q, 4);
    cell.deg.textContent = fmt(q * DEG, 1) + '°';
    cell.vel.textContent = fmt(arm.velocities[j], 3);
    cell.effort.textContent = fmt(arm.efforts[j], 2);
    const fraction = (q - lower[j]) / (upper[j] - lower[j]);
    cell.mark.style.left = (100 * Math.min(1, Math.max(0, fraction))).toFixed(1) + '%';
    const near = q - lower[j] < NEAR_LIMIT || upper[j] - q < NEAR_LIMIT;
    cell.row.classList.toggle('near-limit', near);
    cell.row.dataset.nearLimit = String(near);
    cell.range.title = near ? `within ${NEAR_LIMIT} rad of a limit` : '';
  });
  const largest = Math.max(...arm.efforts.map(Math.abs));
  const torque = largest > TORQUE_ON;
  const moving = arm.velocities.some((v) => Math.abs(v) > MOVING);
  const situation = document.getElementById(side + '-situation');
  situation.textContent = (moving ? 'moving' : 'standing still') + ' · ' +
      (torque ? `joint torques up to ${fmt(largest, 2)} N·m` : 'no joint torque');
  situation.dataset.torque = String(torque);
  situation.dataset.moving = String(moving);

  const tool = document.getElementById(side + '-tool');
  const p = arm.position;
  const frame = arm.header.frame_id ? ` in '${arm.header.frame_id}'` : '';
  tool.textContent = `x ${fmt(p.x, 3)} m  y ${fmt(p.y, 3)} m  z ${fmt(p.z, 3)} m${frame}`;
  tool.dataset.state = [p.x, p.y, p.z].join(' ');
  const e = arm.euler;
  const orientation = document.getElementById(side + '-orientation');
  orientation.textContent = `roll ${fmt(e.x * DEG, 1)}°  pitch ${fmt(e.y * DEG, 1)}°  yaw ${fmt(e.z * DEG, 1)}°`;
  if (scene) {
    const drawn = scene.update(side, arm.positions, { position: arm.position, euler: arm.euler });
    tool.dataset.model = [drawn.position.x, drawn.position.y, drawn.position.z].join(' ');
    orientation.dataset.model = quaternionText(drawn.quaternion);
    orientation.dataset.state = quaternionText(drawn.toolQuaternion);
  }

  // The chart's times only grow, also while the clock mapping settles.
  const t = Math.max(sampleTime(side, arm.header, arrived), lastSampleAt[side] + 1e-6);
  if (t - lastSampleAt[side] > GAP_S) charts[side].push(t, null);
  charts[side].push(t, arm.positions);
  lastSampleAt[side] = t;
}

function onEvent(text) {
  lastEventAt = performance.now();
  const event = JSON.parse(text);
  document.getElementById('rate').textContent = fmt(event.rate_hz, 0) + ' Hz';
  document.getElementById('pages').textContent = String(event.pages);
  if (event.state === null) {
    setBanner('Waiting for the first state from the controller…');
    return;
  }
  if (event.stale) {
    setBanner(`STALE: no state from the controller for ${(event.age_ms / 1000).toFixed(1)} s`);
    return;
  }
  setBanner('');
  document.body.dataset.stamp = String(event.state.timestamp);
  const t = lastEventAt / 1000;
  for (const side of SIDES) {
    setLimits(side, event.limits ? event.limits[side] : null);
    showArm(side, event.state[side], t);
  }
}

function watchView() {
  if (performance.now() - lastEventAt > VIEW_LOST_MS) {
    setBanner('STALE: lost the view server (did zelto-cli view stop?)');
  }
  for (const side of SIDES) charts[side].redraw(performance.now() / 1000);
}

// Events through the shared worker where the browser has one, so that any
// number of pages needs one connection; else a stream of this page's own.
function listen(onText) {
  if (typeof SharedWorker !== 'function') {
    new EventSource('events').onmessage = (message) => onText(message.data);
    return;
  }
  const worker = new SharedWorker('events-worker.js', { name: 'zelto-view-events' });
  worker.port.onmessage = (message) => onText(message.data);
  worker.port.start();
  addEventListener('pagehide', () => worker.port.postMessage('leave'));
  addEventListener('pageshow', (event) => { if (event.persisted) worker.port.postMessage('return'); });
}

async function main() {
  const response = await fetch('model.json');
  if (!response.ok) throw new Error('model.json: HTTP ' + response.status);
  const model = await response.json();
  modelLimits = { upper: model.joints.map((j) => j.upper), lower: model.joints.map((j) => j.lower) };
  for (const side of SIDES) {
    buildTable(side, model);
    charts[side] = new StripChart(document.getElementById(side + '-chart'),
        (side === 'left' ? 'Left' : 'Right') + ' arm joints (rad; dashed: limits)');
    setLimits(side, null);
  }
  scene = new ArmsScene(document.getElementById('scene'), model);
  for (const side of SIDES) scene.update(side, model.home, null);
  lastEventAt = performance.now();
  listen(onEvent);
  setInterval(watchView, CHART_PERIOD_MS);
}

main().catch((error) => setBanner('The view failed to start: ' + error.message));
